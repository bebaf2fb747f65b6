#!/usr/bin/env bash
# Prints SOURCE_DATE_EPOCH, the time every packed file carries: as the
# environment gives it, or else the time of the last commit of this
# checkout, so that any checkout of a commit packs the same bytes.  The one
# home of that rule: the release, the handouts, the container image and
# cpack all ask it.  Exits 1, saying why, when it is neither given nor to be
# had from git, or when what is given is not a number of seconds.
set -euo pipefail
source "$(dirname "$0")/help.sh"
answer_help "$0" "$@"
epoch=${SOURCE_DATE_EPOCH:-}
if [[ -z $epoch ]]; then
	epoch=$(git -C "$(dirname "$0")" log -1 --format=%ct 2>/dev/null) || epoch=
	[[ -n $epoch ]] || {
		echo "SOURCE_DATE_EPOCH is unset, and there is no git history to take the last commit's time from" >&2
		exit 1
	}
fi
[[ $epoch =~ ^[0-9]+$ ]] || { echo "SOURCE_DATE_EPOCH '$epoch' is not a number of seconds" >&2; exit 1; }
echo "$epoch"
