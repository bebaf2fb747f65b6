#!/usr/bin/env bash
# Measures the handouts against the release, one after the other on this
# machine: one run of tools/release.sh, then tools/handouts.sh for a pool of
# each size given (by default 40 and 200 teams).  Prints the wall time of
# each with the load average before it, and keeps the lines in
# build/bench/handouts.txt.  The release's signal and the event key are
# fixed stand-ins; nothing made here is for handing out.
#
#   bash bench/handouts.sh [TEAMS...]
set -euo pipefail
cd "$(dirname "$0")/.."

sizes=("$@")
((${#sizes[@]})) || sizes=(40 200)
mkdir -p build/bench
results=build/bench/handouts.txt
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
head -c 32 /dev/zero | tr '\0' 'b' >"$scratch/event.key"
chmod 600 "$scratch/event.key" # a key others may read is refused

# Runs a command, logging to $scratch, and prints "what: N s (load before L)".
measure() {
	local what=$1 load start
	shift
	load=$(cut -d' ' -f1 /proc/loadavg)
	start=$SECONDS
	"$@" >"$scratch/log" 2>&1 || { cat "$scratch/log" >&2; echo "bench: $what failed" >&2; exit 1; }
	echo "$what: $((SECONDS - start)) s (load average before: $load)" | tee -a "$results"
	grep '^handouts: .* teams in ' "$scratch/log" | tee -a "$results" || true
}

echo "bench: $(date -u '+%F %T') UTC, $(nproc) cores" | tee -a "$results"
measure "tools/release.sh" bash tools/release.sh -DVEXMOR_SIGNAL='ci{not_the_example_signal}' \
	-DVEXMOR_KEY_MULTIPLIER=2862933555777941757 -DVEXMOR_KEY_ADDEND=3037000493
for teams in "${sizes[@]}"; do
	measure "tools/handouts.sh, $teams teams" bash tools/handouts.sh --pool "$teams" --key "$scratch/event.key" \
		--into "$scratch/build"
	echo "handouts for $teams teams: $(du -sk "$scratch/build/handouts" | cut -f1) KiB" | tee -a "$results"
done
