#!/usr/bin/env bash
# Measurement 3 of bench/README.md: a 256 MiB line with no line feed piped
# into vexmor and into cat, in alternating hyperfine rounds, the read calls
# each makes, and peak memory against an empty run.  ROUNDS=5 RUNS=5 are the
# hyperfine rounds and the runs of each command per round, RSS_RUNS=15 the
# runs of each kind measured for peak memory.  bench/run.sh builds what it
# measures and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-5}
RSS_RUNS=${RSS_RUNS:-15}

echo "== 3. a 256 MiB line with no line feed, through a pipe ($ROUNDS rounds of $RUNS runs each)"
line=$build/line-256MiB
if [[ ! -f $line || $(stat -c %s "$line") -ne 268435456 ]]; then
	head -c 268435456 /dev/zero | tr '\0' x >"$line"
fi
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$results"/overlong-*.json
for round in $(seq "$ROUNDS"); do
	# The status check keeps a vexmor that failed early from looking fast.
	hyperfine --style none --warmup 1 --runs "$RUNS" \
		--export-json "$results/overlong-$round.json" \
		--command-name vexmor "cat $line | $vexmor >/dev/null; test \$? = 1" \
		--command-name cat "cat $line | cat >/dev/null" >/dev/null
	jq -r --arg round "$round" '
		(.results | map({key: .command, value: .}) | from_entries) as $r
		| "round \($round): vexmor \($r.vexmor.mean * 1000 | round) ms, cat \($r.cat.mean * 1000 | round) ms, ratio \($r.vexmor.mean / $r.cat.mean * 100 | round / 100)"' \
		"$results/overlong-$round.json"
done | tee "$results/overlong.txt"
# Over all rounds: the medians of every run, and user plus system time.
jq -L bench -s -r 'include "median";
	[.[].results[]] | group_by(.command) | map({key: .[0].command, value: {
		median: ([.[].times[]] | median),
		cpu: ([.[] | .user + .system] | add / length)}}) | from_entries
	| "all rounds: median vexmor \(.vexmor.median * 1000 | round) ms, cat \(.cat.median * 1000 | round) ms, ratio \(.vexmor.median / .cat.median * 100 | round / 100) (goal: at most 1.15 on a quiet machine)",
	  "user+system, both ends of the pipe: vexmor \(.vexmor.cpu * 1000 | round) ms, cat \(.cat.cpu * 1000 | round) ms"' \
	"$results"/overlong-*.json | tee -a "$results/overlong.txt"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
# The reads each program makes of the pipe: the size of its buffer shows.
reads() {
	# shellcheck disable=SC2002 # through a pipe, as in the timing above
	cat "$line" | strace -f -qq -c -e trace=read -o "$results/strace" "$@" >/dev/null || true
	awk '$NF == "read" { print $4 }' "$results/strace"
}
echo "read calls on the 256 MiB line: vexmor $(reads "$vexmor"), cat $(reads cat)" |
	tee -a "$results/overlong.txt"
rm -f "$results/strace"

echo
echo "== 3. peak memory (maximum resident set, KiB, $RSS_RUNS runs each)"
peak() {
	# time puts its note of a non-zero status before the figure.
	/usr/bin/time -f %M -o "$results/rss" "$@" >/dev/null || true
	tail -n 1 "$results/rss"
}
# The peak moves by up to about 120 KiB from run to run on the same input,
# so one run says little: compare the spreads.
spread() {
	sort -n | awk '{ v[NR] = $1 } END { printf "min %d, median %d, max %d KiB\n", v[1], v[int((NR + 1) / 2)], v[NR] }'
}
empty=$(for _ in $(seq "$RSS_RUNS"); do peak "$vexmor" </dev/null; done | spread)
# shellcheck disable=SC2002 # through a pipe, as in the timing above
huge=$(for _ in $(seq "$RSS_RUNS"); do cat "$line" | peak "$vexmor"; done | spread)
rm -f "$results/rss"
{
	echo "empty input:   $empty"
	echo "256 MiB line:  $huge"
} | tee "$results/memory.txt"
