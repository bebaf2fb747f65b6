#!/usr/bin/env bash
# Makes a handout of its own for every team: each its own signal, derived
# from an event key, built for every platform of the release, tested and
# packed; or tells whose a signal is.  docs/handouts.md says how to use it.
#
#   bash tools/handouts.sh --teams FILE|--pool N --key FILE [--form FORM] [--into DIR] [--base-url URL] [--dry-run] [-D...]
#   bash tools/handouts.sh --whose SIGNAL|--submissions FILE [--team-ids FILE] --teams FILE|--pool N --key FILE [--form FORM]
#   bash tools/handouts.sh --new-key FILE
#   bash tools/handouts.sh --help
#
# tools/vexmor-event handouts reads the arguments, alone, and does the work;
# a build first has tools/handouts/prepare.sh install what it lacks.  This
# script only makes sure there is a Python to run it.
set -euo pipefail
# No cd: the files named are found from where the command is given.
tools=$(dirname "$0")

if ! command -v python3 >/dev/null; then
	# Without Python the arguments cannot be read; the usage above can be given.
	if [[ " $* " == *" --help "* || " $* " == *" -h "* ]]; then
		sed -n '/^#   bash/s/^#   //p' "$0"
		exit 0
	fi
	source "$tools/install_missing.sh"
	install_missing python3 || { echo "handouts: Python 3 is needed" >&2; exit 2; }
fi
# Debian's Python, where there is one: the packages a build installs are its.
python=python3
[[ -x /usr/bin/python3 ]] && python=/usr/bin/python3
exec "$python" -B "$tools/vexmor-event" handouts "$@"
