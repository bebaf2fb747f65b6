#!/usr/bin/env bash
# Measurement 1 of bench/README.md: check_flag against the plain C loop,
# Google Benchmark times and callgrind instruction counts per call, case by
# case.  REPETITIONS (default 20) is the Google Benchmark repetitions per
# case.  bench/run.sh builds what it measures and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
REPETITIONS=${REPETITIONS:-20}

echo "== 1. check_flag against the plain C loop ($REPETITIONS repetitions of each, interleaved; CPU time)"
# Other work on the machine only ever adds time, so the fastest repetition is
# the best estimate of a case's own cost; the median is shown beside it.
"$bench" --benchmark_repetitions="$REPETITIONS" --benchmark_enable_random_interleaving=true \
	--benchmark_min_time=0.1 --benchmark_display_aggregates_only=true \
	--benchmark_out="$results/check_flag.json" --benchmark_out_format=json >/dev/null 2>&1
if jq -e '[.benchmarks[] | select(.error_occurred)] | length > 0' "$results/check_flag.json" >/dev/null; then
	echo "a benchmark gave the wrong verdict:" >&2
	jq -r '.benchmarks[] | select(.error_occurred) | .name' "$results/check_flag.json" >&2
	exit 1
fi
# One line per case, in the order registered.
jq -L bench -r 'include "median";
	[.benchmarks[] | select(.run_type == "iteration")]
	| group_by(.run_name | sub("^[a-z_]+/"; ""))
	| sort_by(map(.family_index) | min)
	| .[]
	| (group_by(.run_name | split("/")[0])
	   | map({key: (.[0].run_name | split("/")[0]),
	          value: {min: (map(.cpu_time) | min), median: (map(.cpu_time) | median)}})
	   | from_entries) as $t
	| [(.[0].run_name | sub("^[a-z_]+/"; "")),
	   $t.check_flag.min, $t.plain_c.min, $t.check_flag.min / $t.plain_c.min,
	   $t.check_flag.median, $t.plain_c.median, $t.check_flag.median / $t.plain_c.median]
	| @tsv' "$results/check_flag.json" |
	awk -F'\t' 'BEGIN {
			printf "%-16s %29s   %29s\n", "", "fastest repetition", "median"
			printf "%-16s %10s %10s %7s   %10s %10s %7s\n", "case", "check_flag", "plain_c", "ratio", "check_flag", "plain_c", "ratio"
		}
		{ printf "%-16s %7.2f ns %7.2f ns %7.2f   %7.2f ns %7.2f ns %7.2f\n", $1, $2, $3, $4, $5, $6, $7 }' |
	tee "$results/check_flag_times.txt"

echo
echo "== 1. instructions per call (callgrind; the call into the function and strlen included)"
cases=$("$bench" --benchmark_list_tests=true | sed -n 's|^check_flag/||p')
{
	printf "%-16s %10s %10s\n" case check_flag plain_c
	for case in $cases; do
		valgrind --tool=callgrind --callgrind-out-file="$results/case.callgrind" \
			"$bench" --benchmark_filter="^(check_flag|plain_c)/$case\$" --benchmark_min_time=0.01 \
			>/dev/null 2>&1
		# Each function's inclusive count and call count, as its caller sees them.
		callgrind_annotate --inclusive=yes --tree=caller "$results/case.callgrind" 2>/dev/null |
			awk -v name="$case" '
				/< .*judge\(/ && match($0, /\([0-9,]+x\)/) {
					ir = $1; gsub(",", "", ir)
					calls = substr($0, RSTART + 1, RLENGTH - 3); gsub(",", "", calls)
					getline
					if ($0 ~ /\?\?\?:check_flag /) mine = ir / calls
					if ($0 ~ /\?\?\?:plain_check_flag /) plain = ir / calls
				}
				END { printf "%-16s %10.0f %10.0f\n", name, mine, plain }'
	done
	rm -f "$results/case.callgrind"
} | tee "$results/check_flag_instructions.txt"
slower_count=$(awk 'NR > 1 && $2 > $3' "$results/check_flag_instructions.txt" | wc -l)
slower_time=$(awk 'NR > 2 && $6 > 1.05 { printf " %s", $1 }' "$results/check_flag_times.txt")
echo "cases where check_flag runs more instructions than plain_c: $slower_count"
echo "cases where its fastest time is over 5 % above plain_c's:${slower_time:- none}"

