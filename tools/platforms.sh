# Sourced by the scripts that walk tools/platforms, the table of targets:
# the release, the handouts and the test command.
#
# platform_rows
#   Prints the table's rows, without its comments and blank lines.
# release_rows [EXTRA...]
#   Prints the rows marked "yes", and those of the extra targets named, in
#   the table's order.
# read_row ROW
#   Sets target, preset, packages, kinds and release from a row, without
#   the blanks around them.
# package_pattern KIND TARGET
#   Prints the file name, as a pattern, of the package of that cpack kind
#   made for that target; returns 1 for a kind it does not know.

platform_rows() {
	grep -v -E '^[[:space:]]*(#|$)' "${BASH_SOURCE[0]%/*}/platforms"
}

release_rows() {
	local row
	while IFS= read -r row; do
		read_row "$row"
		if [[ $release == yes || " $* " == *" $target "* ]]; then
			printf '%s\n' "$row"
		fi
	done < <(platform_rows)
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

package_pattern() {
	case $1 in
	TGZ) echo "vexmor-*-$2.tar.gz" ;;
	ZIP) echo "vexmor-*-$2.zip" ;;
	DEB) echo "vexmor_*_*.deb" ;;
	*) return 1 ;;
	esac
}
