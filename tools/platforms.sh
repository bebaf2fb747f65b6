# Sourced by the scripts that walk tools/platforms, the table of targets.
#
# platform_rows
#   Prints the table's rows, without its comments and blank lines.
# read_row ROW
#   Sets target, preset, packages, kinds and release from a row, without
#   the blanks around them.

platform_rows() {
	grep -v -E '^[[:space:]]*(#|$)' "${BASH_SOURCE[0]%/*}/platforms"
}

read_row() {
	local words
	IFS='|' read -r target preset packages kinds release <<<"$1"
	target=${target//[[:space:]]/}
	preset=${preset//[[:space:]]/}
	release=${release//[[:space:]]/}
	read -r -a words <<<"$packages"
	packages=${words[*]}
	read -r -a words <<<"$kinds"
	kinds=${words[*]}
}
