#!/usr/bin/env bash
# The README's first command in a clean clone of the committed tree: it
# builds a release build and runs the demo, twice on the same machine, with
# no compiler warning; then the whole of that release build.
set -euo pipefail
source=$1
jobs=${POP_DEMO_TEST_JOBS:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q --no-hardlinks "$source" "$work/clone"
for run in 1 2; do
  POP_JOBS=$jobs TMPDIR=$work bash "$work/clone/scripts/demo.sh" > "$work/demo-$run.txt" 2>&1 || {
    cat "$work/demo-$run.txt" >&2
    echo "demo clean clone test: run $run failed" >&2
    exit 1
  }
  grep -q 'fetched 5 messages' "$work/demo-$run.txt" || { cat "$work/demo-$run.txt" >&2; exit 1; }
done
# A clean build prints no warning.
if grep -q 'warning:' "$work/demo-1.txt"; then
  cat "$work/demo-1.txt" >&2
  echo "demo clean clone test: the build printed warnings" >&2
  exit 1
fi
# The rest of that build (-DBUILD_TESTING=OFF) builds and links too, without a warning.
cmake --build "$work/clone/build/release" -j "$jobs" > "$work/all.txt" 2>&1 || {
  cat "$work/all.txt" >&2
  echo "demo clean clone test: the whole release build failed" >&2
  exit 1
}
if grep -q 'warning:' "$work/all.txt"; then
  cat "$work/all.txt" >&2
  echo "demo clean clone test: the whole release build printed warnings" >&2
  exit 1
fi
echo "demo clean clone test: passed"
