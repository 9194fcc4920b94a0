#!/usr/bin/env bash
# Builds from scratch and runs the whole suite twice: a normal build, then
# one under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install-deps.sh
pop_install_deps || { echo "test.sh: installing the packages failed" >&2; exit 1; }

jobs=$(nproc)
for variant in normal sanitize; do
  dir=build/test-$variant
  rm -rf "$dir"
  sanitize=OFF
  [ "$variant" = sanitize ] && sanitize=ON
  echo "== $variant build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOP_SANITIZE=$sanitize >/dev/null
  cmake --build "$dir" -j "$jobs" 2>&1 | grep -E 'warning|error' || true
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "== $variant tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
done
