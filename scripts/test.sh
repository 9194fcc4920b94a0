#!/usr/bin/env bash
# Builds from scratch and runs the whole suite twice: a normal build, then
# one under AddressSanitizer and UndefinedBehaviorSanitizer; then builds the
# fuzz targets with clang and runs each for a few seconds.
#
# Every stage runs even when an earlier one failed. The closing lines give
# each stage's result and, last, "total: N passed, N failed" (the tests of
# every stage, from ctest's own summaries). The exit status is non-zero when
# any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/install-deps.sh
pop_install_deps || { echo "test.sh: installing the packages failed" >&2; exit 1; }

jobs=$(nproc)
total_passed=0
total_failed=0
stage_lines=()
any_failed=no

# $1 = stage, $2 = its result; a result other than "passed" or "skipped ..." fails the run.
record() {
  stage_lines+=("$1: $2")
  case "$2" in passed* | skipped*) ;; *) any_failed=yes ;; esac
}

# Configures and builds from scratch; shows only the compiler's complaints,
# or the end of the output when the build fails.
build() {
  local dir=$1
  shift
  rm -rf "$dir"
  local log
  log=$(mktemp)
  if ! cmake -S . -B "$dir" "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    rm -f "$log"
    return 1
  fi
  cmake --build "$dir" -j "$jobs" >"$log" 2>&1
  local status=$?
  grep -E 'warning:|error:' "$log"
  [ "$status" -eq 0 ] || tail -n 40 "$log"
  rm -f "$log"
  return "$status"
}

# Runs ctest (its output shown as it comes) and records the stage's result
# from ctest's summary line.
run_tests() {
  local stage=$1 dir=$2 timeout=$3
  local log
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout "$timeout" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local summary
  summary=$(grep -E '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$summary" ]; then
    record "$stage" "FAILED (ctest gave no summary, status $status)"
    return
  fi
  local failed all
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  all=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
  total_passed=$((total_passed + all - failed))
  total_failed=$((total_failed + failed))
  if [ "$status" -eq 0 ] && [ "$failed" -eq 0 ]; then
    record "$stage" "passed ($((all - failed)) tests)"
  else
    record "$stage" "FAILED ($failed of $all tests failed)"
  fi
}

for variant in normal sanitize; do
  dir=build/test-$variant
  sanitize=OFF
  [ "$variant" = sanitize ] && sanitize=ON
  echo "== $variant build"
  if ! build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOP_SANITIZE=$sanitize; then
    record "$variant" "FAILED (build)"
    continue
  fi
  echo "== $variant tests"
  run_tests "$variant" "$dir" 300
done

# libFuzzer comes with clang; without it the fuzz step is skipped, loudly.
fuzz_probe=$(mktemp -d)
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$fuzz_probe/probe.cpp"
if command -v clang++ >/dev/null && clang++ -fsanitize=fuzzer "$fuzz_probe/probe.cpp" -o "$fuzz_probe/probe" 2>/dev/null; then
  rm -rf "$fuzz_probe"
  dir=build/test-fuzz
  echo "== fuzz build"
  if build "$dir" -DCMAKE_CXX_COMPILER=clang++ -DPOP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
    echo "== fuzz targets"
    run_tests fuzz "$dir" 120
  else
    record fuzz "FAILED (build)"
  fi
else
  rm -rf "$fuzz_probe"
  echo "== fuzz targets SKIPPED: clang++ with libFuzzer is not available (install clang and libclang-rt-14-dev)"
  record fuzz "skipped (clang++ with libFuzzer is not available)"
fi

echo "== results"
printf '%s\n' "${stage_lines[@]}"
echo "total: $total_passed passed, $total_failed failed"
[ "$any_failed" = no ]
