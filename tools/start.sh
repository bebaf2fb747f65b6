#!/usr/bin/env bash
# The quick start's first command: installs what building vexmor needs and
# is missing (the build line of tools/packages), builds it with the default
# preset, and starts it on this terminal.  Until an author configures a
# signal of their own, it is the example signal, which the README gives.
# It needs no Python, which a bare Debian 12 lacks, and reads nothing but
# tools/packages of the organisers' tool.
set -euo pipefail
case ${1:-} in
-h | --help)
	sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"
	exit 0
	;;
esac
(($# == 0)) || {
	echo "start: takes no argument; see --help" >&2
	exit 2
}
cd "$(dirname "$0")/.."

# The build line's packages that are not installed, installed as root by
# apt-get itself, or else through sudo.
missing=()
for package in $(sed -n 's/^build: *//p' tools/packages); do
	dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
	sudo=()
	line="apt-get install --no-install-recommends ${missing[*]}"
	if ((EUID != 0)); then
		command -v sudo >/dev/null || {
			echo "start: missing Debian packages: ${missing[*]}; as root, run: $line" >&2
			exit 1
		}
		sudo=(sudo)
	fi
	echo "installing: ${missing[*]}"
	{ "${sudo[@]}" apt-get update -qq &&
		"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } ||
		{
			echo "start: could not install ${missing[*]}; run: ${sudo[*]:+sudo }$line" >&2
			exit 1
		}
fi

# CMake's own account goes to a log, shown only when it fails.
mkdir -p build
log=build/start.log
{ cmake --preset default && cmake --build build/default --target vexmor; } >"$log" 2>&1 ||
	{ cat "$log" >&2; echo "start: the build failed; its log is $log" >&2; exit 1; }
exec build/default/vexmor
