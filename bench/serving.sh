#!/usr/bin/env bash
# Measurement 4 of bench/README.md: connections a second of the recipe,
# serve/vexmor-serve, against the socat recipe it replaced and the tcpsvd
# recipe between them, ROUNDS=5 rounds in one run (bench/serving.py says
# how).  bench/run.sh builds what it measures and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
ROUNDS=${ROUNDS:-5}

echo "== 4. the recipe against the socat recipe ($ROUNDS rounds, 300 connections 50 at a time each)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
PYTHONPATH=tests/serve PYTHONDONTWRITEBYTECODE=1 python3 bench/serving.py "$build" "$ROUNDS" |
	tee "$results/serving.txt"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
