#!/usr/bin/env bash
# Builds from scratch and runs the whole suite twice: a normal build, then
# one under AddressSanitizer and UndefinedBehaviorSanitizer; then builds the
# fuzz targets with clang and runs each for a few seconds.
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

# libFuzzer comes with clang; without it the fuzz step is skipped, loudly.
fuzz_probe=$(mktemp -d)
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$fuzz_probe/probe.cpp"
if command -v clang++ >/dev/null && clang++ -fsanitize=fuzzer "$fuzz_probe/probe.cpp" -o "$fuzz_probe/probe" 2>/dev/null; then
  rm -rf "$fuzz_probe"
  dir=build/test-fuzz
  rm -rf "$dir"
  echo "== fuzz build"
  cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DPOP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j "$jobs" 2>&1 | grep -E 'warning|error' || true
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "== fuzz targets"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 120
else
  rm -rf "$fuzz_probe"
  echo "== fuzz targets SKIPPED: clang++ with libFuzzer is not available (install clang and libclang-rt-14-dev)"
fi
