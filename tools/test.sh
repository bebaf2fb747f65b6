#!/usr/bin/env bash
# The quick start's second command: installs what the whole test suite needs
# and is missing (tools/packages, and the tools of every platform in
# tools/platforms), then builds and runs every test: the default preset's
# suite, then each other platform's build, whose own tests run its program
# under its emulator with the default build's suite (tests/cross).
set -euo pipefail
source "$(dirname "$0")/help.sh"
answer_help "$0" "$@"
(($# == 0)) || {
	echo "test: takes no argument; see --help" >&2
	exit 2
}
cd "$(dirname "$0")/.."
source tools/install_missing.sh
source tools/platforms.sh
source tools/facts.sh

presets=()
needed=$(packages_for build test package image container handouts entries)
while IFS= read -r row; do
	read_row "$row"
	presets+=("$preset")
	needed+=" $packages"
done < <(platform_rows)
# npm, for the manifests' validator, comes with NodeSource's nodejs and is a
# package of its own with Debian's.
command -v npm >/dev/null || needed+=" npm"
install_missing $needed || exit 1

# Wine's server outlives the programs it ran; it ends with this script.
stop_every_wine() {
	local preset
	for preset in "${presets[@]}"; do
		stop_wine "build/$preset"
	done
}
trap stop_every_wine EXIT

for preset in "${presets[@]}"; do
	echo "test: the $preset workflow"
	cmake --workflow --preset "$preset"
done
echo "test: every workflow passed: ${presets[*]}"
