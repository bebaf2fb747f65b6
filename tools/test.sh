#!/usr/bin/env bash
# The quick start's second command: installs what the whole test suite needs
# and is missing (tools/packages, and the tools of every platform in
# tools/platforms), then builds and runs every test: the default preset's
# suite, then each other platform's build, whose own tests run its program
# under its emulator with the default build's suite (tests/cross).
# The organisers' tool does all of it (tools/vexmor-event test); this
# script installs Debian's python3 first, which a bare Debian 12 lacks.
set -euo pipefail
case ${1:-} in
-h | --help)
	sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"
	exit 0
	;;
esac
(($# == 0)) || {
	echo "test: takes no argument; see --help" >&2
	exit 2
}
cd "$(dirname "$0")/.."

if ! dpkg-query -W -f='${Status}' python3 2>/dev/null | grep -q 'ok installed'; then
	sudo=()
	if ((EUID != 0)); then
		command -v sudo >/dev/null || {
			echo "test: python3 is missing; as root, run: apt-get install --no-install-recommends python3" >&2
			exit 1
		}
		sudo=(sudo)
	fi
	echo "installing: python3"
	{ "${sudo[@]}" apt-get update -qq &&
		"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3; } ||
		{
			echo "test: could not install python3; run: ${sudo[*]:+sudo }apt-get install --no-install-recommends python3" >&2
			exit 1
		}
fi
exec tools/vexmor-event test
