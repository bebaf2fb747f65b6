#!/usr/bin/env bash
# Makes a release: the packages to hand to players, for every platform of
# tools/platforms, of one signal and key.
#
#   bash tools/release.sh [--dry-run] -DVEXMOR_SIGNAL=... -DVEXMOR_KEY_MULTIPLIER=... -DVEXMOR_KEY_ADDEND=... [-D...]
#   bash tools/release.sh --help
#
# The -D options go to every target's configure.  For each target, in the
# order of the table, it configures the target's preset, builds, runs cpack
# (which refuses the example signal and any signal that a shipped file
# prints) and the build's own ctest (natively, or under the emulator that
# the preset's toolchain file names: qemu-user, Wine).  Only when every
# target has passed does it make the container image of the x86-64 program
# (tools/oci-image.sh), search it for the signal as cpack searches the
# packages, makes the platform entries (tools/entries), and puts the
# packages, the image and SHA256SUMS over them in place of build/release/,
# and the entries in build/release-private/.  They are gathered in a staging folder beside it
# first (tools/staging.sh): a run that fails or is stopped (Ctrl-C, SIGTERM)
# leaves the last build/release/ exactly as it was, and ends every process
# it started.  --dry-run says what a run would install, build, write and
# replace, and does nothing.
#
# The first target is this machine's own.  Its test suite also tests the
# others' executables: the dialogue, the exported names, the signal's absence
# and a caller of check_flag.  The builds themselves are kept in
# build/release-build/, out of the folder handed out and closed to other
# users (the folder 0700, each CMakeCache.txt 0600), as they hold the signal.
#
# SOURCE_DATE_EPOCH, the time every packed file carries, defaults to the last
# commit's, so that any checkout of a commit releases the same bytes.
#
# Exit status: 0 released; 1 a target failed, or was refused; 2 arguments
# refused; 130 stopped by a signal.
set -euo pipefail
cd "$(dirname "$0")/.."

die() {
	echo "release: $*" >&2
	exit 1
}

# The arguments, read here alone and before anything is done.
options=()
dry_run=
for argument in "$@"; do
	case $argument in
	-h | --help)
		sed -n '/^#   bash/s/^#   //p' "$0"
		exit 0
		;;
	--dry-run) dry_run=yes ;;
	-D?*=*) options+=("$argument") ;;
	*)
		echo "release: unknown argument '$argument'; options are -DNAME=VALUE, --dry-run and --help" >&2
		exit 2
		;;
	esac
done
((${#options[@]})) || {
	echo "release: no -D option; usage: $(sed -n '/^#   bash/{s/^#   //p;q}' "$0")" >&2
	exit 2
}

source tools/install_missing.sh
source tools/platforms.sh
source tools/facts.sh
source tools/staging.sh
source tools/release_target.sh

# The platforms marked "yes", and the extra ones that
# VEXMOR_RELEASE_EXTRA_TARGETS names.
for extra in ${VEXMOR_RELEASE_EXTRA_TARGETS:-}; do
	grep -q "^$extra *|" tools/platforms ||
		die "VEXMOR_RELEASE_EXTRA_TARGETS: no target $extra in tools/platforms"
done
mapfile -t targets < <(release_rows ${VEXMOR_RELEASE_EXTRA_TARGETS:-})

out=build/release
work=build/release-build

SOURCE_DATE_EPOCH=$(bash tools/source_date_epoch.sh) || die "no time for the packed files"
export SOURCE_DATE_EPOCH

needed=$(packages_for build test package entries)
for row in "${targets[@]}"; do
	read_row "$row"
	needed+=" $packages"
done

if [[ -n $dry_run ]]; then
	missing=$(missing_packages $needed | tr '\n' ' ')
	echo "would install: ${missing:-nothing, all is there}"
	for row in "${targets[@]}"; do
		read_row "$row"
		echo "would build: $target, configure ($preset) ${options[*]}, in $work/$target; pack $kinds; test"
	done
	echo "would write: $out/ with the packages, the container image and SHA256SUMS, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
	echo "would write: $out-private/ with the platform entries, for the organisers alone"
	[[ ! -e $out ]] || echo "would replace: $out/, once every target has passed"
	[[ ! -e $out-private ]] || echo "would replace: $out-private/, once every target has passed"
	exit 0
fi
echo "release: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"

# Every target's tools first: a release that cannot make one of its
# platforms makes none, rather than leaving it out.
install_missing $needed ||
	die "the build, the tests, the packaging or a platform lacks what it needs; no release"

# The builds hold the signal: their folder is closed to other users, and
# so is each configuration (CMakeCache.txt), whatever the umask.  The umask
# itself is left as it is: the tests run the program as another user.
rm -rf "$work"
mkdir -p "$work"
chmod 700 "$work"
staging_begin "$out"

on_exit end_wine

host=
made=()
for row in "${targets[@]}"; do
	read_row "$row"
	release_target
	# The others' executables are tested by this build's suite.
	host=${host:-$build}
done

# The container image, of the x86-64 vexmor packed above (tools/oci-image.sh),
# searched for the signal as cpack searched the packages.
for package in "${made[@]}"; do
	[[ $package == */vexmor-*-linux-x86_64.tar.gz ]] || continue
	image=${package%.tar.gz}.oci.tar
	run_step bash tools/oci-image.sh --build "$host" "$package" "$image" || die "the container image could not be made"
	run_step cmake -DIMAGE="$image" -DCONFIG="$host/CPackConfig.cmake" -DWORK="$work/image-search" \
		-P cmake/packaging/CheckImage.cmake || die "the container image was refused; no release"
	made+=("$image")
done

# The release is for everyone: its modes say so whatever the umask.
cp "${made[@]}" "$staging/"
(cd "$staging" && LC_ALL=C sha256sum -- * >SHA256SUMS)
chmod 644 "$staging"/*
chmod 755 "$staging"

# The organisers' entries for the event platforms, closed to other users as
# they hold the signal: ctfcli's challenge folder with its healthcheck, and
# kCTF's Challenge (docs/platforms.md).  They are made from the staged
# release into the closed builds' folder, and follow the release into place,
# so that neither goes without the other.  A signal that is not UTF-8 can be
# no platform's flag (status 3): the release goes on without entries, and
# the last ones, of another signal, go.
entries=0
run_step /usr/bin/python3 -B tools/entries/make_entries.py --release "$staging" --into "$work/entries" \
	--signal-from-build "$host" || entries=$?
((entries == 0 || entries == 3)) || die "the platform entries could not be made; no release"

staging_swap "$out" || die "could not put the release in place of $out; the last one is as it was"
if ((entries == 3)); then
	rm -rf "$out-private"
	echo "release: $out/, without platform entries"
else
	swap_in "$work/entries" "$out-private" ||
		die "the release is in $out/, but its entries could not be put in place of $out-private/"
	echo "release: $out/ and, for the organisers alone, $out-private/"
fi
cat "$out/SHA256SUMS"
