#!/usr/bin/env bash
# Every CTest name of the build says what it tests: no parameter shown as
# raw bytes, no parameterised case known only by its index.
set -uo pipefail
build=${1:?usage: test_names_test.sh build-directory}
names=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[ -n "$names" ] || { echo "test names test: no tests listed in $build" >&2; exit 1; }
unreadable=$(grep -E 'GetParam|TypeParam|byte object|/[0-9]+$' <<<"$names")
if [ -n "$unreadable" ]; then
  echo "test names test: these names do not say what they test (give the instantiation a name generator):" >&2
  echo "$unreadable" >&2
  exit 1
fi
echo "test names test: passed"
