#!/usr/bin/env bash
# The README's first command in a clean clone of the committed tree: it
# builds a release build and runs the demo, twice on the same machine.
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q --no-hardlinks "$source" "$work/clone"
for run in 1 2; do
  POP_JOBS=8 TMPDIR=$work bash "$work/clone/scripts/demo.sh" > "$work/demo-$run.txt" 2>&1 || {
    cat "$work/demo-$run.txt" >&2
    echo "demo clean clone test: run $run failed" >&2
    exit 1
  }
  grep -q 'fetched 5 messages' "$work/demo-$run.txt" || { cat "$work/demo-$run.txt" >&2; exit 1; }
done
echo "demo clean clone test: passed"
