#!/usr/bin/env bash
# Readies this machine for a handouts build, once tools/handouts/handouts.py
# has accepted the arguments: installs the Debian packages that the build
# and every platform of the release need and are missing (tools/packages,
# tools/platforms), saying so on standard error, and prints for handouts.py,
# one a line:
#   epoch SECONDS           the time every packed file carries
#   platform TARGET:PRESET  each platform of the release, in the table's order
# With --dry-run it installs nothing, and prints instead
#   install PACKAGE         each package that a run would install
# Exits 1, saying why, when a package cannot be installed or there is no
# time for the packed files.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../help.sh"
answer_help "$0" "$@"
tools=${BASH_SOURCE[0]%/*}/..
source "$tools/install_missing.sh"
source "$tools/platforms.sh"

dry_run=${1:-}
needed=$(packages_for build handouts)
rows=()
while IFS= read -r row; do
	read_row "$row"
	needed+=" $packages"
	rows+=("$target:$preset")
done < <(release_rows)

if [[ $dry_run == --dry-run ]]; then
	missing_packages $needed | sed 's/^/install /'
else
	install_missing $needed >&2 || { echo "handouts: cannot install what the build and its platforms need" >&2; exit 1; }
fi
SOURCE_DATE_EPOCH=$(bash "$tools/source_date_epoch.sh") || exit 1
echo "epoch $SOURCE_DATE_EPOCH"
printf 'platform %s\n' "${rows[@]}"
