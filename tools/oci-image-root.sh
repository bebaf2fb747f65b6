#!/usr/bin/env bash
# Fills the root file system of vexmor's container image, for
# tools/oci-image.sh:
#
#   bash tools/oci-image-root.sh ROOT VEXMOR BUILD
#   bash tools/oci-image-root.sh --help
#
# ROOT gets VEXMOR as /usr/bin/vexmor; the container's helpers, vexmor-listen,
# vexmor-limits and vexmor-probe, as BUILD built them (serve/,
# serve/container/), stripped as an install strips vexmor; the libraries they
# and vexmor load, taken from this machine's Debian packages with their
# copyright files and package records, so that scanners see what is inside;
# the licence; and for every file the same owner and modes, whatever the
# umask.  The times are left to the caller.
set -euo pipefail

die() {
	echo "oci-image: $*" >&2
	exit 1
}

source "$(dirname "$0")/help.sh"
answer_help "$0" "$@"
(($# == 3)) || die "usage: bash tools/oci-image-root.sh ROOT VEXMOR BUILD"
# As given, before the cd below.
root=$(realpath -m -- "$1")
vexmor=$(realpath -e -- "$2") || die "$2 does not exist"
build=$(realpath -e -- "$3") || die "$3 does not exist"
facts=$build/vexmor-facts.json
cd "$(dirname "$0")/.."

mkdir -p "$root"/usr/{bin,libexec/vexmor,lib/x86_64-linux-gnu,lib64,share/doc} "$root"/etc \
	"$root"/var/lib/dpkg/status.d
cp "$vexmor" "$root/usr/bin/vexmor"
for helper in serve/vexmor-listen serve/vexmor-limits serve/container/vexmor-probe; do
	[[ -f $build/$helper ]] || die "$build has not built ${helper##*/}: build it first (cmake --build $build)"
	cp "$build/$helper" "$root/usr/libexec/vexmor/${helper##*/}"
done
mapfile -t strip_options < <(jq -r '.strip_options[]' "$facts")
"$(jq -r '.binutils.strip' "$facts")" "${strip_options[@]}" "$root"/usr/libexec/vexmor/* ||
	die "cannot strip the helpers"

# The libraries the three dynamic programs load, under the names they are
# asked for, and the Debian packages they come from.
packages=()
for program in "$root/usr/bin/vexmor" "$root/usr/libexec/vexmor/vexmor-listen" "$root/usr/libexec/vexmor/vexmor-probe"; do
	ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
done | sort -u >"$root.libraries"
while read -r library; do
	cp -L "$library" "$root/usr/lib/x86_64-linux-gnu/${library##*/}"
	owner=$(dpkg -S "$library" 2>/dev/null || dpkg -S "$(realpath "$library")") ||
		die "no Debian package holds $library"
	packages+=("${owner%%:*}")
done <"$root.libraries"
rm "$root.libraries"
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

# The same owner and modes for every file, whatever the umask.
chown -R 0:0 "$root"
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root"/usr/bin/* "$root"/usr/libexec/vexmor/* "$root"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2
