# Sourced by the tools whose help is their opening comment:
#
#   answer_help "$0" "$@"
#
# prints the comment that opens the script, from its second line to `set
# -euo pipefail`, and exits 0, when the first argument is --help or -h.
answer_help() {
	case ${2:-} in
	-h | --help)
		sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$1"
		exit 0
		;;
	esac
}
