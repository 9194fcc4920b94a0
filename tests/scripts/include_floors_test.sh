#!/usr/bin/env bash
# Each floor compiles with its own include path: a header it may use compiles,
# a header of a floor it may not see does not. Every row is one probe.
set -uo pipefail
compiler=${1:?usage: include_floors_test.sh compiler include-trees}
trees=${2:?usage: include_floors_test.sh compiler include-trees}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# floor  header  expected (compiles / refused)
cases=(
  "control  library/popclient.h            compiles"
  "control  library/session.h              refused"
  "control  library/multiline_decoder.h    refused"
  "control  module/resources.h             refused"
  "control  tools/popctl/commands.h        refused"
  "module   control/pop_client_ctrl.h      compiles"
  "module   library/session.h              refused"
  "tools    module/resources.h             compiles"
  "tools    library/session.h              refused"
  "python   platform/base.h                compiles"
  "python   library/popclient.h            refused"
  "library  library/session.h              compiles"
  "library  control/pop_client_ctrl.h      refused"
  "lower-layers net/socket_layer.h         compiles"
  "lower-layers library/popclient.h        refused"
)
failed=0
for row in "${cases[@]}"; do
  read -r floor header expected <<<"$row"
  probe=$work/probe.cpp
  printf '#include "%s"\n' "$header" >"$probe"
  if "$compiler" -std=c++20 -fsyntax-only -I "$trees/$floor" "$probe" 2>"$work/errors"; then
    got=compiles
  elif grep -q "$header: No such file" "$work/errors"; then
    got=refused
  else
    got="broken: $(head -3 "$work/errors")"
  fi
  if [ "$got" != "$expected" ]; then
    echo "include floors test: $floor including $header: expected $expected, got $got" >&2
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "include floors test: passed"
exit $failed
