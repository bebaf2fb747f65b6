#!/usr/bin/env bash
# Makes a release: the packages to hand to players, for every platform of
# tools/platforms, of one signal and key.
#
#   bash tools/release.sh -DVEXMOR_SIGNAL=... -DVEXMOR_KEY_MULTIPLIER=... -DVEXMOR_KEY_ADDEND=...
#
# The options go to every target's configure.  For each target, in the order
# of the table, it configures the target's preset, builds, runs cpack (which
# refuses the example signal and any signal that a shipped file prints) and
# the build's own ctest (natively, or under the emulator that the preset's
# toolchain file names: qemu-user, Wine).  Only when every target has passed
# does it make the container image of the x86-64 program (tools/oci-image.sh)
# and put the packages, the image and SHA256SUMS over them in build/release/,
# emptied first; one failing target stops the release, and build/release/
# stays empty.
#
# The first target is this machine's own.  Its test suite also tests the
# others' executables: the dialogue, the exported names, the signal's absence
# and a caller of check_flag.  The builds themselves are kept in
# build/release-build/, out of the folder handed out, as they hold the signal.
#
# SOURCE_DATE_EPOCH, the time every packed file carries, defaults to the last
# commit's, so that any checkout of a commit releases the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/install_missing.sh
source tools/platforms.sh

# The platforms marked "yes", and the extra ones that
# VEXMOR_RELEASE_EXTRA_TARGETS names.
mapfile -t targets < <(release_rows ${VEXMOR_RELEASE_EXTRA_TARGETS:-})

out=build/release
work=build/release-build

die() {
	echo "release: $*" >&2
	exit 1
}

# CMake's errors from a log, or the whole log when it has none.
show_errors() {
	grep -q '^CMake Error' "$1" && sed -n '/^CMake Error/,/^$/p' "$1" >&2 || cat "$1" >&2
}

(($#)) || die "usage: bash tools/release.sh -DVEXMOR_SIGNAL=... -DVEXMOR_KEY_MULTIPLIER=... -DVEXMOR_KEY_ADDEND=..."

for extra in ${VEXMOR_RELEASE_EXTRA_TARGETS:-}; do
	grep -q "^$extra *|" tools/platforms ||
		die "VEXMOR_RELEASE_EXTRA_TARGETS: no target $extra in tools/platforms"
done

default_source_date_epoch || die "no time for the packed files"
echo "release: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"

rm -rf "$out" "$work"
mkdir -p "$out" "$work"

# Every target's tools first: a release that cannot make one of its
# platforms makes none, rather than leaving it out.
install_missing $(packages_for build test package) ||
	die "the build, the test suite or the packaging lacks what it needs; no release"
for row in "${targets[@]}"; do
	read_row "$row"
	install_missing $packages ||
		die "$target: could not install $packages, so it can be neither built nor tested; no release"
done

# Wine servers started for the tests end with the release.
wine_prefixes=()
end_wine() {
	local prefix
	for prefix in "${wine_prefixes[@]}"; do
		[[ -d $prefix ]] && WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
	done
}
trap end_wine EXIT

host=
made=()
for row in "${targets[@]}"; do
	read_row "$row"
	build=$work/$target
	echo "release: $target: configure ($preset), build, pack, test"

	cmake --preset "$preset" -B "$build" "$@" ${host:+"-DVEXMOR_HOST_BUILD=$PWD/$host"} \
		>"$build.configure.log" 2>&1 ||
		{ show_errors "$build.configure.log"; die "$target: the configure failed"; }
	cmake --build "$build" || die "$target: the build failed"

	# cpack refuses what must not be handed out (the example signal, a
	# signal that a shipped file prints, a package that lacks a file), so it
	# comes before the tests: a refusal stops the release at once.
	rm -rf "$build/packages"
	cpack --config "$build/CPackConfig.cmake" -B "$build/packages" -G "${kinds// /;}" >"$build.cpack.log" 2>&1 ||
		{ show_errors "$build.cpack.log"; die "$target: cpack refused or failed"; }
	for kind in $kinds; do
		case $kind in
		TGZ) pattern="vexmor-*-$target.tar.gz" ;;
		ZIP) pattern="vexmor-*-$target.zip" ;;
		DEB) pattern="vexmor_*_*.deb" ;;
		*) die "$target: no file name known for packages of kind $kind" ;;
		esac
		files=("$build"/packages/$pattern)
		[[ ${#files[@]} -eq 1 && -f ${files[0]} ]] ||
			die "$target: cpack made no single $pattern in $build/packages"
		made+=("${files[0]}")
	done

	export WINEPREFIX=$PWD/$build/wine WINEDEBUG=-all
	wine_prefixes+=("$WINEPREFIX")
	# Under load Wine's server now and then drops a program it runs
	# ("recvmsg: Connection reset by peer"), so a test that fails is run once
	# more; a fault of vexmor fails both runs.  The docs' and the handouts'
	# tests check the docs and tools/handouts.sh, not what is released.
	ctest --test-dir "$build" --output-on-failure --no-tests=error -j2 --repeat until-pass:2 -LE '^(docs|handouts)$' ||
		die "$target: its tests failed; none of its files goes into the release, and no release"
	end_wine

	# The others' executables are tested by this build's suite.
	host=${host:-$build}
done

# The container image, of the x86-64 vexmor packed above (tools/oci-image.sh).
for package in "${made[@]}"; do
	[[ $package == */vexmor-*-linux-x86_64.tar.gz ]] || continue
	bash tools/oci-image.sh "$package" "${package%.tar.gz}.oci.tar" || die "the container image could not be made"
	made+=("${package%.tar.gz}.oci.tar")
done
cp "${made[@]}" "$out/"
(cd "$out" && LC_ALL=C sha256sum -- * >SHA256SUMS)
echo "release: $out/"
cat "$out/SHA256SUMS"

# The organisers' entries for the event platforms, beside the release and
# closed to other users, as they hold the signal: ctfcli's challenge folder
# with its healthcheck, and kCTF's Challenge (docs/platforms.md).
install_missing $(packages_for entries) || die "tools/entries lacks what it needs; the release is made, its entries are not"
/usr/bin/python3 -B tools/entries/make_entries.py --release "$out" --signal-from-build "$host" ||
	die "the platform entries could not be made; the release is made, its entries are not"
