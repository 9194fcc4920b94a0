#!/usr/bin/env bash
# Runs one fuzz target for a bounded time from its seed corpus, with new
# inputs kept in a scratch corpus (the seeds in the repository stay as they
# are), and prints how many inputs it ran.
#   run_fuzz.sh TARGET SEEDS SECONDS ARTIFACTS [CORPUS]
set -euo pipefail
target=$1 seeds=$2 seconds=$3 artifacts=$4 corpus=${5:-}
name=$(basename "$target")
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if [ -z "$corpus" ]; then corpus=$scratch/corpus; fi
mkdir -p "$corpus"
status=0
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/$name-" "$corpus" "$seeds" >"$scratch/log" 2>&1 || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/log" | tail -1)
if [ "$status" -ne 0 ]; then
  tail -n 60 "$scratch/log"
  echo "$name: FAILED after ${runs:-?} inputs (reproducer in $artifacts)"
  exit 1
fi
echo "$name: ${runs:-?} inputs in ${seconds} s, no failure"
