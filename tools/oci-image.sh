#!/usr/bin/env bash
# Makes vexmor's container image, an OCI image archive that `podman load`
# and `skopeo copy oci-archive:...` accept:
#
#   bash tools/oci-image.sh [--build BUILD] SOURCE build/release/vexmor-VERSION-linux-x86_64.oci.tar
#   bash tools/oci-image.sh --help
#
# SOURCE is where its vexmor comes from: a release's
# vexmor-*-linux-x86_64.tar.gz (the program packed in it), a build folder
# (the program as `cmake --install` puts it, stripped), or the program
# itself.  BUILD is the x86-64 Linux build whose container helpers, entry
# point and serving numbers the image takes (serve/container/,
# serve/Serving.cmake); SOURCE itself when it is a build folder.  The
# output's name gives the image's tag, vexmor:<version>.
#
# The image holds that vexmor and the libraries it loads, and three helpers:
# vexmor-listen, which accepts players over IPv6 and IPv4, vexmor-limits,
# which starts each vexmor under its limits, and vexmor-probe, the readiness
# and liveness probe (tools/oci-image-root.sh says what else).  No shell, no package manager.  It runs as user 10001,
# and needs nothing written to its root file system.  What the entry point
# does, and why each limit is what it is, is in serve/container/entrypoint.in.
#
# Every file carries SOURCE_DATE_EPOCH as its time (the last commit's when
# it is unset) and belongs to root, so the same inputs give the same bytes
# and the same image digest.  The output is written whole or not at all.
#
# Exit status: 0 made; 1 it could not be made; 2 arguments refused.
set -euo pipefail

die() {
	echo "oci-image: $*" >&2
	exit 1
}
usage() {
	echo "oci-image: $*; usage: bash tools/oci-image.sh [--build BUILD] BUILD|PACKAGE.tar.gz|PROGRAM OUTPUT.oci.tar" >&2
	exit 2
}

source "$(dirname "$0")/help.sh"
answer_help "$0" "$@"
build=
if [[ ${1:-} == --build ]]; then
	(($# >= 2)) || usage "--build needs a folder"
	build=$(realpath -e -- "$2" 2>/dev/null) || usage "$2 does not exist"
	shift 2
fi
(($# == 2)) || usage "two arguments, not $#"
source=$(realpath -e -- "$1" 2>/dev/null) || usage "$1 does not exist"
output=$(realpath -m -- "$2")
[[ ${output##*/} =~ ^vexmor-(.+)-linux-x86_64\.oci\.tar$ ]] ||
	usage "the output must be named vexmor-<version>-linux-x86_64.oci.tar, not ${output##*/}"
version=${BASH_REMATCH[1]}
[[ -n $build || ! -d $source ]] || build=$source
[[ -n $build ]] || usage "--build names the build whose helpers go into the image"
facts=$build/vexmor-facts.json
[[ -f $facts ]] || die "$build is no configured build: it has no vexmor-facts.json"
cd "$(dirname "$0")/.."

SOURCE_DATE_EPOCH=$(bash tools/source_date_epoch.sh) || die "no time for the image's files"
export SOURCE_DATE_EPOCH
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)

source tools/install_missing.sh
install_missing $(packages_for image) || die "cannot install what makes the image"

[[ $(jq -r '.system + " " + .processor' "$facts") == "Linux x86_64" ]] ||
	die "$build is not an x86-64 Linux build, the image's one platform"
port=$(jq -er '.serving.port' "$facts") || die "$facts gives no serving port"
entrypoint_file=$build/serve/container/entrypoint
[[ -f $entrypoint_file ]] || die "$build has no serve/container/entrypoint"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# An empty image, unpacked: its root file system is filled below, and
# repacked as the image's one layer.
image=$work/oci:vexmor-$version
umoci init --layout "$work/oci"
umoci new --image "$image"
umoci unpack --image "$image" "$work/bundle" >/dev/null

# vexmor, as the release packs it.
if [[ -d $source ]]; then
	cmake --install "$source" --prefix "$work/install" >"$work/install.log" ||
		{ cat "$work/install.log" >&2; die "cannot install the build in $source"; }
	vexmor=$work/install/bin/vexmor
elif [[ $source == *.tar.gz ]]; then
	mkdir "$work/package"
	tar -xzf "$source" -C "$work/package" --wildcards '*/bin/vexmor' ||
		die "${source##*/} holds no bin/vexmor"
	vexmor=$(echo "$work"/package/*/bin/vexmor)
else
	vexmor=$source
fi
# ELF, 64-bit, little-endian, machine 62 (x86-64).
[[ $(od -An -tx1 -j0 -N6 "$vexmor" | tr -d ' ') == 7f454c460201 &&
	$(od -An -tu2 -j18 -N2 "$vexmor" | tr -d ' ') == 62 ]] ||
	die "$1 gives no x86-64 Linux vexmor"

root=$work/bundle/rootfs
bash tools/oci-image-root.sh "$root" "$vexmor" "$build"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# The entry point, one argument a line.
mapfile -t entrypoint < <(grep -v -e '^#' -e '^$' "$entrypoint_file")
((${#entrypoint[@]})) || die "$entrypoint_file is empty"
config=()
for argument in "${entrypoint[@]}"; do
	config+=(--config.entrypoint "$argument")
done

history=(--history.created "$created" --history.author vexmor)
umoci repack --image "$image" "${history[@]}" --history.created_by "tools/oci-image.sh" "$work/bundle"
umoci config --image "$image" "${history[@]}" --history.created_by "tools/oci-image.sh: the entry point" \
	--created "$created" --author vexmor --os linux --architecture amd64 \
	--config.user 10001:10001 --config.workingdir / --config.exposedports "$port/tcp" \
	--config.env PATH=/usr/bin --config.stopsignal SIGTERM "${config[@]}" \
	--config.label "org.opencontainers.image.title=vexmor" \
	--config.label "org.opencontainers.image.version=$version" \
	--clear config.cmd
umoci gc --layout "$work/oci"
# The ref name podman and skopeo give the image on loading.
jq -c --arg name "vexmor:$version" '.manifests[0].annotations["org.opencontainers.image.ref.name"] = $name' \
	"$work/oci/index.json" >"$work/index.json"
mv "$work/index.json" "$work/oci/index.json"

# Packed as the release packs its archives: beside the output, then put in
# its place whole, so that a run that fails leaves the last image as it was.
mkdir -p "$(dirname "$output")"
trap 'rm -rf "$work" "$output.partial"' EXIT
cmake -D TREE="$work/oci" -D ARCHIVE="$output" -P cmake/packaging/PackTree.cmake || die "cannot write $output"
chmod 0644 "$output"
echo "oci-image: $output: image vexmor:$version, $(jq -r '.manifests[0].digest' "$work/oci/index.json")"
