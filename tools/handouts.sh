#!/usr/bin/env bash
# Makes a handout of its own for every team: each its own signal, derived
# from an event key, built for every platform of the release, tested and
# packed; or tells whose a signal is.  docs/handouts.md says how to use it.
#
#   bash tools/handouts.sh --teams FILE|--pool N --key FILE [--form FORM] [-D...]
#   bash tools/handouts.sh --whose SIGNAL|--submissions FILE --teams FILE|--pool N --key FILE [--form FORM]
#
# This installs what is missing (Python and binutils, and each platform's
# packages from tools/platforms, only for a build) and sets SOURCE_DATE_EPOCH
# as the release does; tools/handouts/handouts.py does the rest.
set -euo pipefail
# No cd: the files named are found from where the command is given.
tools=$(dirname "$0")
source "$tools/install_missing.sh"
source "$tools/platforms.sh"

die() {
	echo "handouts: $*" >&2
	exit 2
}

install_missing python3 || die "Python 3 is needed"
for argument in "$@"; do
	[[ $argument == --whose || $argument == --submissions ]] &&
		exec python3 -B "$tools/handouts/handouts.py" "$@"
done

# Bad input is refused before anything else is installed.
python3 -B "$tools/handouts/handouts.py" --check-input "$@" || exit
install_missing $(packages_for build handouts) || die "cannot install what the build needs"
platforms=()
while IFS= read -r row; do
	read_row "$row"
	install_missing $packages || die "$target: could not install $packages, so no handouts"
	platforms+=("$target:$preset")
done < <(release_rows)
default_source_date_epoch || exit 2
echo "handouts: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
exec python3 -B "$tools/handouts/handouts.py" --platforms "${platforms[*]}" "$@"
