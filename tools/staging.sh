# Sourced by the scripts that make what an event runs on (tools/release.sh):
# build into a staging folder, and put it in place of the last output only
# when the whole run has passed; run each long step in a process group of
# its own, so that a signal ends it with all it started.
#
# staging_begin OUT
#   Makes a staging folder beside OUT (same file system, so the swap is a
#   rename), mode 0700, and sets staging to it.  It is removed on any exit
#   unless staging_swap has put it in place.
# staging_swap OUT
#   Puts the staging folder in place of OUT, as swap_in does.
# swap_in FOLDER OUT
#   Puts FOLDER in place of OUT: the last OUT, if any, is renamed aside,
#   FOLDER renamed to OUT, and the last one removed.  On a failed rename the
#   last OUT is put back.
# run_step COMMAND...
#   Runs COMMAND in a process group of its own, its input /dev/null, and
#   returns its status.  A SIGINT, SIGTERM or SIGHUP to the script ends that
#   group (SIGTERM, then SIGKILL after 3 s), runs the EXIT trap's clean-up and
#   exits 130.
# on_exit COMMAND
#   Adds COMMAND to what the EXIT trap runs, after the running step is
#   ended and before the staging folder is removed.

staging=
step_pid=
# The script's own standard error, for the trap's word: a step's output may
# be going to a log when the signal comes.
exec {_script_stderr}>&2
exit_commands=()

staging_begin() {
	local out=$1
	mkdir -p "$(dirname "$out")"
	staging=$(mktemp -d "$out.staging-XXXXXX")
	chmod 700 "$staging"
}

staging_swap() {
	swap_in "$staging" "$1" || return 1
	staging=
}
swap_in() {
	local folder=$1 out=$2 last=
	if [[ -e $out || -L $out ]]; then
		last=$(mktemp -d "$out.last-XXXXXX")
		mv -T "$out" "$last/out"
	fi
	if ! mv -T "$folder" "$out"; then
		[[ -n $last ]] && mv -T "$last/out" "$out"
		return 1
	fi
	[[ -z $last ]] || rm -rf "$last"
}

run_step() {
	# Job control on, for the one job alone: it gets a process group of its
	# own, and no notice of how it ended is printed.
	set -m
	"$@" </dev/null &
	step_pid=$!
	set +m
	local status=0
	wait "$step_pid" || status=$?
	step_pid=
	return "$status"
}

on_exit() {
	exit_commands+=("$1")
}

_end_step() {
	[[ -n $step_pid ]] || return 0
	kill -TERM -- "-$step_pid" 2>/dev/null || true
	local tries
	for tries in {1..30}; do
		kill -0 -- "-$step_pid" 2>/dev/null || break
		sleep 0.1
	done
	kill -KILL -- "-$step_pid" 2>/dev/null || true
	step_pid=
}

_clean_up() {
	local command
	_end_step
	for command in "${exit_commands[@]}"; do
		eval "$command" || true
	done
	[[ -z $staging ]] || rm -rf "$staging"
}

_stopped() {
	trap '' INT TERM HUP
	echo "${0##*/}: stopped by SIG$1; the last output is as it was" >&"$_script_stderr"
	exit 130
}

trap _clean_up EXIT
trap '_stopped INT' INT
trap '_stopped TERM' TERM
trap '_stopped HUP' HUP
