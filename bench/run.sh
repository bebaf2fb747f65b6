#!/usr/bin/env bash
# Builds the bench preset and reruns every measurement of bench/README.md,
# each a script of its own that can also be run alone after this one:
#   1. bench/check_flag.sh: check_flag against the plain C loop, Google
#      Benchmark times and callgrind instruction counts per call;
#   2. bench/startup.sh: start-up on empty input, callgrind instruction
#      totals of vexmor and of the least C program with the same dialogue,
#      hardened and not;
#   3. bench/overlong.sh: a 256 MiB line with no line feed piped into vexmor
#      and into cat, in alternating hyperfine rounds, and peak memory against
#      an empty run;
#   4. bench/serving.sh: connections a second of the recipe vexmor-serve
#      against the socat recipe it replaced, several rounds in one run.
# Results go to build/bench/results/.  Knobs, all optional:
#   REPETITIONS=20  Google Benchmark repetitions per case
#   ROUNDS=5 RUNS=5 hyperfine rounds, and runs of each command per round
#   RSS_RUNS=15     runs of each kind measured for peak memory
#   ROUNDS=5        also the rounds of measurement 4
set -euo pipefail
cd "$(dirname "$0")/.."

tools/vexmor-event install cmake ninja-build g++ libbenchmark-dev valgrind hyperfine jq time util-linux strace \
	python3 socat ipsvd coreutils

cmake --workflow --preset bench >/dev/null

echo "== machine"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
lscpu | grep -E '^(Model name|CPU\(s\)|Thread\(s\) per core|L2|L3)' | sed 's/  */ /g'
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "gcc: $(gcc -dumpfullversion), glibc: $(ldd --version | head -1 | awk '{print $NF}')"

for measurement in check_flag startup overlong serving; do
	echo
	bash "bench/$measurement.sh"
done
