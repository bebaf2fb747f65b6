#!/usr/bin/env bash
# The quick start's first command: installs what building vexmor needs and
# is missing (tools/packages), builds it with the default preset, and starts
# it on this terminal.  Until an author configures a signal of their own,
# it is the example signal, which the README gives.
set -euo pipefail
source "$(dirname "$0")/help.sh"
answer_help "$0" "$@"
(($# == 0)) || {
	echo "start: takes no argument; see --help" >&2
	exit 2
}
cd "$(dirname "$0")/.."
source tools/install_missing.sh

install_missing $(packages_for build) || exit 1

# CMake's own account goes to a log, shown only when it fails.
mkdir -p build
log=build/start.log
{ cmake --preset default && cmake --build build/default --target vexmor; } >"$log" 2>&1 ||
	{ cat "$log" >&2; echo "start: the build failed; its log is $log" >&2; exit 1; }
exec build/default/vexmor
