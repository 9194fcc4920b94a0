#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer) and runs each for longer than
# the suite does, keeping the inputs found in build/fuzz/corpus/<target> so
# the next run goes on from them.
#   bash scripts/fuzz.sh [SECONDS] [TARGET ...]     (default 300 s, every target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
dir=build/fuzz
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DPOP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j 8 >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in tests/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
for name in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$name"
  bash tests/fuzz/run_fuzz.sh "$dir/bin/fuzz_$name" "tests/fuzz/corpus/$name" "$seconds" \
    "$dir/fuzz-artifacts" "$dir/corpus/$name"
done
