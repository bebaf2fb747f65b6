#!/usr/bin/env bash
# Types at vexmor.exe's console under Wine, as a Windows player would, and
# checks the verdict on the screen and the exit status of each case:
#   the signal, which holds bytes above 0x7F   -> correct, status 0
#   the signal with one letter changed         -> wrong, status 1
#   70 characters, some of two and three bytes -> wrong, status 1
#   an empty line                              -> wrong, status 1
#   Ctrl-Z then Enter at the prompt            -> missing input, status 2
# and that the input layer hands on the UTF-8 of what was typed when a
# character is split between two console reads or two line reads (the
# helper console_bytes.exe prints the bytes).
#
# tests/windows/wine_console.sh runs each case in a tmux pane of its own
# and kills the tmux and Wine servers at the end.
#
# Usage: console_test.sh VEXMOR.EXE CONSOLE_BYTES.EXE WINE WINESERVER SIGNAL-HEX
# SIGNAL-HEX is the signal's bytes in hexadecimal, from the build
# configuration; the signal is rebuilt from it here only.  Exits 0 when every
# case holds, 1 when one does not, and 77 after SKIPPED when Wine or tmux is
# missing.
set -euo pipefail

if (($# != 5)); then
	echo "usage: console_test.sh VEXMOR.EXE CONSOLE_BYTES.EXE WINE WINESERVER SIGNAL-HEX" >&2
	exit 2
fi
exe=$1 bytes_exe=$2 wine=$3 wineserver=$4 signal_hex=$5

skip() {
	echo "console_test: $*"
	echo "console_test: SKIPPED"
	exit 77
}
[[ -n $wine && -x $wine ]] || skip "Wine (wine64) was not found"
[[ -n $wineserver && -x $wineserver ]] || skip "Wine's server was not found"
command -v tmux >/dev/null || skip "tmux was not found"
for program in "$exe" "$bytes_exe"; do
	[[ -f $program ]] || { echo "console_test: $program does not exist" >&2; exit 2; }
done
[[ $signal_hex =~ ^([0-9a-fA-F]{2})+$ ]] ||
	{ echo "console_test: SIGNAL-HEX '$signal_hex' is not bytes in hexadecimal" >&2; exit 2; }

source "$(dirname "$0")/wine_console.sh"

signal=$(printf '%b' "$(sed 's/../\\x&/g' <<<"$signal_hex")")
if [[ $signal == *[![:ascii:]]* ]]; then
	# The first character above 0x7F replaced by another one: a console
	# read that lost what tells them apart would take it for the signal.
	prefix=${signal%%[![:ascii:]]*}
	letter=${signal:${#prefix}:1}
	[[ $letter == é ]] && other=è || other=é
	changed=$prefix$other${signal:${#prefix}+1}
else
	echo "console_test: note: this signal has no byte above 0x7F, so the cases show no conversion"
	changed=${signal%?}
	[[ ${signal: -1} == x ]] && changed+=y || changed+=x
fi
# 70 characters in 103 bytes; the three bytes of the snowman stand at bytes 63
# to 65, across the end of the 63 that the line buffer holds.
long=$(printf 'ñ%.0s' {1..31})☃$(printf 'x%.0s' {1..38})

# The dialogue: the verdict, under the title and the prompt, and the status.
vexmor_case() {
	run_case "$1" "$exe" 'Enter the signal:' "${@:2}"
}
vexmor_case "the signal typed" correct 0 "$signal"
vexmor_case "the signal with one letter changed" wrong 1 "$changed"
vexmor_case "70 characters, some of two and three bytes" wrong 1 "$long"
vexmor_case "an empty line" wrong 1 ""
vexmor_case "Ctrl-Z then Enter at the prompt" "missing input" 2 "" C-z Enter

# The console is read 16 UTF-16 units at a time: this line's laughing face
# is a surrogate pair at units 15 and 16, across two reads.  Read back in
# pieces of a byte and then three, its four bytes and most of the others are
# split between reads.  A Ctrl-Z line ends the input.
typed='aé☃xxxxxxxxxxxx😀ñ'
expected="bytes:$(printf '%s\r\n' "$typed" | od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/ $//')"
run_case "UTF-8 of characters split between reads" "$bytes_exe" 'Type a line:' \
	"$expected" 0 "$typed" Enter C-z Enter

if ((failed)); then
	echo "console_test: $failed of $((passed + failed)) cases FAILED"
	exit 1
fi
echo "console_test: all $passed cases passed"
