#!/usr/bin/env bash
# Runs scripts/test.sh in a tree of its own against stand-in cmake, ctest and
# clang++ commands on PATH (and a stand-in install-deps.sh), so each stage
# passes or fails as a case asks, without a real build.
set -uo pipefail
script=${1:?usage: test_script_test.sh path/to/test.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$script" "$work/tree/scripts/test.sh"
cat > "$work/tree/scripts/install-deps.sh" <<STANDIN
pop_install_deps() { echo "install-deps called"; [ ! -e "$work/deps-fail" ]; }
STANDIN
# cmake: records each call; "cmake --build DIR" fails when DIR's name is in build-fail.
cat > "$work/bin/cmake" <<STANDIN
#!/bin/sh
echo "cmake \$*" >> "$work/calls.log"
if [ "\$1" = --build ]; then
  if grep -qx "\$(basename "\$2")" "$work/build-fail" 2>/dev/null; then echo "x.cpp:1: error: stand-in failure"; exit 2; fi
  echo "[100%] Built target everything"
fi
exit 0
STANDIN
# ctest: DIR's line in results says "failed all"; prints ctest's summary and
# its status (8 when a test failed).
cat > "$work/bin/ctest" <<STANDIN
#!/bin/sh
while [ \$# -gt 0 ]; do [ "\$1" = --test-dir ] && dir=\$2; shift; done
name=\$(basename "\$dir")
echo "ctest \$name" >> "$work/calls.log"
set -- \$(grep "^\$name " "$work/results" | cut -d' ' -f2-)
echo "      Start  1: stand-in test of \$name"
echo "\$(( (\$2 - \$1) * 100 / \$2 ))% tests passed, \$1 tests failed out of \$2"
[ "\$1" -eq 0 ] || exit 8
STANDIN
# clang++: libFuzzer is there unless no-fuzzer exists.
cat > "$work/bin/clang++" <<STANDIN
#!/bin/sh
[ ! -e "$work/no-fuzzer" ]
STANDIN
chmod +x "$work/bin"/*

# $1 = build dirs whose build fails, $2 = "dir failed all" lines; prints
# test.sh's output, then "rc=N".
run_case() {
  rm -f "$work/calls.log" "$work/deps-fail" "$work/no-fuzzer"
  printf '%s' "$1" | tr ' ' '\n' > "$work/build-fail"
  printf '%s\n' "$2" > "$work/results"
  [ "${3:-}" = deps-fail ] && touch "$work/deps-fail"
  [ "${3:-}" = no-fuzzer ] && touch "$work/no-fuzzer"
  PATH="$work/bin:$PATH" bash "$work/tree/scripts/test.sh" 2>&1
  echo "rc=$?"
}

check() {  # name, condition
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $1 ($2)"; echo "$out"; fi
}

last_lines() { grep -v '^rc=' <<<"$out" | tail -n "$1"; }

# The sanitizer build fails: the fuzz stage still builds and runs, every
# stage says how it went, the total counts the tests that ran.
out=$(run_case "test-sanitize" "test-normal 0 7
test-fuzz 1 3")
check "a failed build lets the later stages run" 'grep -q "cmake --build build/test-fuzz" "$work/calls.log" && grep -q "^ctest test-fuzz$" "$work/calls.log"'
check "the failed build's tests do not run" '! grep -q "^ctest test-sanitize$" "$work/calls.log"'
check "the build's complaint is shown" '[[ $out == *"stand-in failure"* ]]'
check "ctest's own output is kept" '[[ $out == *"stand-in test of test-normal"* && $out == *"1 tests failed out of 3"* ]]'
check "each stage's result at the end" '[ "$(last_lines 4)" = "$(printf "%s\n" "normal: passed (7 tests)" "sanitize: FAILED (build)" "fuzz: FAILED (1 of 3 tests failed)" "total: 9 passed, 1 failed")" ]'
check "a failed stage fails the run" '[[ $out != *rc=0 ]]'

# Failing tests in the first stage: the sanitizer stage still runs.
out=$(run_case "" "test-normal 2 7
test-sanitize 0 7
test-fuzz 0 3")
check "failed tests let the later stages run" 'grep -q "^ctest test-sanitize$" "$work/calls.log" && grep -q "^ctest test-fuzz$" "$work/calls.log"'
check "failed tests are counted" '[ "$(last_lines 1)" = "total: 15 passed, 2 failed" ]'
check "failed tests fail the run" '[[ $out != *rc=0 ]]'

# Everything passes; without libFuzzer the fuzz stage is skipped, which is no failure.
out=$(run_case "" "test-normal 0 7
test-sanitize 0 7" no-fuzzer)
check "install-deps runs first" '[ "$(head -n 1 <<<"$out")" = "install-deps called" ]'
check "a skipped fuzz stage says so" '[[ $(last_lines 2 | head -n 1) == "fuzz: skipped"* ]]'
check "a clean run counts every stage's tests" '[ "$(last_lines 1)" = "total: 14 passed, 0 failed" ]'
check "a clean run succeeds" '[[ $out == *rc=0 ]]'

# install-deps fails: nothing is built.
out=$(run_case "" "" deps-fail)
check "failed install-deps stops before building" '[ ! -e "$work/calls.log" ] && [[ $out == *rc=1 ]]'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
