# Sourced by tools/release.sh and tools/handouts.sh: what a release and the
# handouts share.
#
# release_rows [EXTRA...]
#   Prints the rows of tools/platforms marked "yes", and those of the extra
#   targets named, in the table's order.
# read_row ROW
#   Sets target, preset, packages and kinds from a row, without the blanks
#   around them.
# default_source_date_epoch
#   Exports SOURCE_DATE_EPOCH, the time every packed file carries: as given,
#   or else the last commit's, so that any checkout of a commit packs the same
#   bytes.  Returns 1, saying why, when there is neither.

release_rows() {
	local row release name
	while IFS= read -r row; do
		[[ $row =~ ^[[:space:]]*(#|$) ]] && continue
		release=${row##*|}
		release=${release//[[:space:]]/}
		name=${row%%|*}
		name=${name//[[:space:]]/}
		if [[ $release == yes || " $* " == *" $name "* ]]; then
			printf '%s\n' "$row"
		fi
	done <"${BASH_SOURCE[0]%/*}/platforms"
}

read_row() {
	IFS='|' read -r target preset packages kinds _ <<<"$1"
	target=${target//[[:space:]]/}
	preset=${preset//[[:space:]]/}
	local words
	read -r -a words <<<"$packages"
	packages=${words[*]}
	read -r -a words <<<"$kinds"
	kinds=${words[*]}
}

default_source_date_epoch() {
	if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
		SOURCE_DATE_EPOCH=$(git -C "${BASH_SOURCE[0]%/*}" log -1 --format=%ct 2>/dev/null) || {
			echo "SOURCE_DATE_EPOCH is unset, and there is no git history to take the last commit's time from" >&2
			return 1
		}
	fi
	export SOURCE_DATE_EPOCH
}
