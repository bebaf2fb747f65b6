#!/usr/bin/env bash
# Makes vexmor's container image, an OCI image archive that `podman load`
# and `skopeo copy oci-archive:...` accept:
#
#   bash tools/oci-image.sh SOURCE build/release/vexmor-0.1.0-linux-x86_64.oci.tar
#
# SOURCE is where its vexmor comes from: a release's
# vexmor-*-linux-x86_64.tar.gz (the program packed in it), a build folder
# (the program as `cmake --install` puts it, stripped), or the program
# itself.  The output's name gives the image's tag, vexmor:<version>.
#
# The image holds that vexmor; tcpsvd (Debian's ipsvd) and the libraries it
# and vexmor load, taken from this machine's Debian packages with their
# copyright files and package records (so that scanners see what is inside); and two small
# programs of serve/container/, built here: vexmor-limits, which starts each
# vexmor under its limits, and vexmor-probe, the readiness and liveness
# probe.  No shell, no package manager.  It runs as user 10001, and needs
# nothing written to its root file system.  What the entry point does, and
# why each limit is what it is, is in serve/container/entrypoint.
#
# Every file carries SOURCE_DATE_EPOCH as its time (the last commit's when
# it is unset) and belongs to root, so the same inputs give the same bytes
# and the same image digest.
set -euo pipefail

die() {
	echo "oci-image: $*" >&2
	exit 1
}

(($# == 2)) || die "usage: bash tools/oci-image.sh BUILD_FOLDER|PACKAGE.tar.gz|PROGRAM OUTPUT.oci.tar"
source=$(realpath -e -- "$1" 2>/dev/null) || die "$1 does not exist"
output=$(realpath -m -- "$2")
[[ ${output##*/} =~ ^vexmor-(.+)-linux-x86_64\.oci\.tar$ ]] ||
	die "the output must be named vexmor-<version>-linux-x86_64.oci.tar, not ${output##*/}"
version=${BASH_REMATCH[1]}
cd "$(dirname "$0")/.."

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
	SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) ||
		die "SOURCE_DATE_EPOCH is unset, and there is no git history to take the last commit's time from"
fi
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)

source tools/install_missing.sh
install_missing $(packages_for image) || die "cannot install what makes the image"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# An empty image, unpacked: its root file system is filled below, and
# repacked as the image's one layer.
image=$work/oci:vexmor-$version
umoci init --layout "$work/oci"
umoci new --image "$image"
umoci unpack --image "$image" "$work/bundle" >/dev/null
root=$work/bundle/rootfs
mkdir -p "$root"/usr/{bin,libexec/vexmor,lib/x86_64-linux-gnu,lib64,share/doc} "$root"/etc \
	"$root"/var/lib/dpkg/status.d

# vexmor, as the release packs it.
if [[ -d $source ]]; then
	cmake --install "$source" --prefix "$work/install" >"$work/install.log" ||
		{ cat "$work/install.log" >&2; die "cannot install the build in $source"; }
	cp "$work/install/bin/vexmor" "$root/usr/bin/vexmor"
elif [[ $source == *.tar.gz ]]; then
	mkdir "$work/package"
	tar -xzf "$source" -C "$work/package" --wildcards '*/bin/vexmor' ||
		die "${source##*/} holds no bin/vexmor"
	cp "$work"/package/*/bin/vexmor "$root/usr/bin/vexmor"
else
	cp "$source" "$root/usr/bin/vexmor"
fi
# ELF, 64-bit, little-endian, machine 62 (x86-64).
[[ $(od -An -tx1 -j0 -N6 "$root/usr/bin/vexmor" | tr -d ' ') == 7f454c460201 &&
	$(od -An -tu2 -j18 -N2 "$root/usr/bin/vexmor" | tr -d ' ') == 62 ]] ||
	die "$1 gives no x86-64 Linux vexmor"

# The two helpers, with the project's warnings.  vexmor-limits has no C
# library under it, so nothing of the C library's hardening applies to it;
# it lives for the few system calls that start vexmor.
flags=(-std=c17 -O2 -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Werror)
cc "${flags[@]}" -ffreestanding -static -nostdlib -fno-stack-protector \
	-o "$root/usr/libexec/vexmor/vexmor-limits" serve/container/vexmor-limits.c ||
	die "cannot build vexmor-limits"
cc "${flags[@]}" -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fPIE -pie -Wl,-z,relro,-z,now \
	-o "$root/usr/libexec/vexmor/vexmor-probe" serve/container/vexmor-probe.c ||
	die "cannot build vexmor-probe"
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
	"$root"/usr/libexec/vexmor/*
cp /usr/bin/tcpsvd "$root/usr/bin/tcpsvd"

# The libraries the three dynamic programs load, under the names they are
# asked for, and the Debian packages they come from.
packages=(ipsvd)
for program in /usr/bin/tcpsvd "$root/usr/bin/vexmor" "$root/usr/libexec/vexmor/vexmor-probe"; do
	ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
done | sort -u >"$work/libraries"
while read -r library; do
	cp -L "$library" "$root/usr/lib/x86_64-linux-gnu/${library##*/}"
	owner=$(dpkg -S "$library" 2>/dev/null || dpkg -S "$(realpath "$library")") ||
		die "no Debian package holds $library"
	packages+=("${owner%%:*}")
done <"$work/libraries"
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"
ln -s ../lib/x86_64-linux-gnu/ld-linux-x86-64.so.2 "$root/usr/lib64/ld-linux-x86-64.so.2"

mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
for package in "${packages[@]}"; do
	mkdir -p "$root/usr/share/doc/$package"
	cp -L "/usr/share/doc/$package/copyright" "$root/usr/share/doc/$package/copyright" ||
		die "$package has no copyright file"
	dpkg-query -s "$package" >"$root/var/lib/dpkg/status.d/$package"
done
cp -L /etc/os-release "$root/etc/os-release"
mkdir -p "$root/usr/share/doc/vexmor"
cp LICENSE "$root/usr/share/doc/vexmor/LICENSE"

# The same owner, modes and time for every file, whatever the umask.
chown -R 0:0 "$root"
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root"/usr/bin/* "$root"/usr/libexec/vexmor/* "$root"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# The entry point: serve/container/entrypoint, one argument a line.
mapfile -t entrypoint < <(grep -v -e '^#' -e '^$' serve/container/entrypoint)
((${#entrypoint[@]})) || die "serve/container/entrypoint is empty"
config=()
for argument in "${entrypoint[@]}"; do
	config+=(--config.entrypoint "$argument")
done

history=(--history.created "$created" --history.author vexmor)
umoci repack --image "$image" "${history[@]}" --history.created_by "tools/oci-image.sh" "$work/bundle"
umoci config --image "$image" "${history[@]}" --history.created_by "tools/oci-image.sh: the entry point" \
	--created "$created" --author vexmor --os linux --architecture amd64 \
	--config.user 10001:10001 --config.workingdir / --config.exposedports 4000/tcp \
	--config.env PATH=/usr/bin --config.stopsignal SIGTERM "${config[@]}" \
	--config.label "org.opencontainers.image.title=vexmor" \
	--config.label "org.opencontainers.image.version=$version" \
	--clear config.cmd
umoci gc --layout "$work/oci"
# The ref name podman and skopeo give the image on loading.
jq -c --arg name "vexmor:$version" '.manifests[0].annotations["org.opencontainers.image.ref.name"] = $name' \
	"$work/oci/index.json" >"$work/index.json"
mv "$work/index.json" "$work/oci/index.json"

find "$work/oci" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$(dirname "$output")"
tar --sort=name --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX --mtime="@$SOURCE_DATE_EPOCH" --format=posix \
	--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \
	-C "$work/oci" -cf "$output" . || die "cannot write $output"
echo "oci-image: $output: image vexmor:$version, $(jq -r '.manifests[0].digest' "$work/oci/index.json")"
