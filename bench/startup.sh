#!/usr/bin/env bash
# Measurement 2 of bench/README.md: start-up to the verdict on empty input,
# in callgrind's total instructions, of vexmor and of the least C program
# with the same dialogue, hardened and not.  bench/run.sh builds what it
# measures and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

echo "== 2. start-up to verdict on empty input (callgrind, total instructions)"
startup() {
	local out
	out=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" </dev/null 2>&1 >/dev/null)
	sed -n 's/.*refs: *\([0-9,]*\).*/\1/p' <<<"$out" | tr -d ,
}
for program in "$vexmor" "$least" "$unhardened"; do
	if [[ $("$program" </dev/null) != $'Vexmor\nEnter the signal: missing input' ]]; then
		echo "$program does not hold the expected dialogue" >&2
		exit 1
	fi
done
mine=$(startup "$vexmor")
least_ir=$(startup "$least")
unhardened_ir=$(startup "$unhardened")
awk -v a="$mine" -v b="$least_ir" -v c="$unhardened_ir" 'BEGIN {
	printf "vexmor                      %9d\n", a
	printf "least_dialogue              %9d\n", b
	printf "least_dialogue_unhardened   %9d\n", c
	printf "vexmor / least_dialogue     %9.4f (goal: at most 1.05)\n", a / b
	printf "hardening: least_dialogue / least_dialogue_unhardened %.4f\n", b / c
}' | tee "$results/startup.txt"
