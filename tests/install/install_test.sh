#!/usr/bin/env bash
# cmake --install into a temporary prefix: what is installed and where, a
# consumer built from the README's lines against it with find_package and
# with pkg-config, the installed regsvr registering the installed module by
# the README's names, and the installed popctl running its demo from the
# private module directory.
# Arguments: the build directory, the consumer's source, extra compile flags.
set -euo pipefail
build=$1
flags=${3:-}
readme=$(dirname "$0")/../../README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

# The consumer starts the library with the lines of the README's Installing
# section as written: its #include lines, then the others in ReadmeStart().
cp -r "$2" "$work/consumer"
consumer=$work/consumer
lines=$(awk '/^## /{section=$0; next} section=="## Installing" && /^```cpp$/{inside=1; next}
             inside && /^```$/{exit} inside' "$readme")
grep -q '^#include' <<<"$lines" || fail "README.md's Installing section shows no C++ lines to build: '$lines'"
{
  echo "// From README.md's Installing section."
  grep '^#include' <<<"$lines"
  echo "inline void ReadmeStart() {"
  grep -v '^#include' <<<"$lines" || true
  echo "}"
} > "$consumer/readme_start.h"

cmake --install "$build" --prefix "$prefix" > "$work/install.txt"

for file in bin/popctl bin/regsvr lib/popclient/libpopclientctrl.so lib/libpopclient.a include/popclient/popclient.h include/popclient/popclient_resources.h \
            include/popclient/platform/win_types.h include/popclient/platform/wincrypt.h include/popclient/net/security_info.h \
            lib/popclient/libplatform.so lib/popclient/libwsock32.so lib/popclient/libwsatrc32.so \
            lib/popclient/libsecurity.so lib/popclient/libsecur32.so lib/popclient/libcrypt32.so \
            lib/popclient/libpopresources.a lib/popclient/libpopnet.a lib/pkgconfig/popclient.pc lib/cmake/popclient/popclientConfig.cmake \
            share/man/man1/popctl.1 share/popclient/demo-mailbox/01-welcome.eml \
            lib/systemd/user/popctl.service lib/systemd/user/popctl.timer lib/systemd/user/popctl-watch.service \
            share/bash-completion/completions/popctl; do
  [ -e "$prefix/$file" ] || fail "missing $file"
done
# No shared object under its generic name in the library path, nothing of the tests.
if ls "$prefix"/lib/*.so* >/dev/null 2>&1; then fail "shared objects directly in lib/: $(ls "$prefix"/lib/*.so*)"; fi
if find "$prefix" | grep -Ei 'test|faultsock|ws2_32|gtest|gmock'; then fail "test files installed"; fi
grep -q '^\.TH POPCTL 1' "$prefix/share/man/man1/popctl.1" || fail "the manual page has no title"
# The units start the installed popctl.
for unit in popctl.service popctl-watch.service; do
  grep -q "^ExecStart=$prefix/bin/popctl " "$prefix/lib/systemd/user/$unit" ||
    fail "$unit does not start $prefix/bin/popctl: $(grep ExecStart "$prefix/lib/systemd/user/$unit")"
done

# The installed tool registers the installed control module by its file
# name and by its module name, from a folder that does not hold it.
for name in libpopclientctrl.so POPCLIENTCTRL.DLL; do
  rm -f "$work/classes.reg"
  (cd "$work" && POPCLIENT_CLASS_REGISTRY=$work/classes.reg "$prefix/bin/regsvr" -s "$name") || fail "regsvr $name failed"
  grep -qx "@=$(realpath "$prefix/lib/popclient/libpopclientctrl.so")" "$work/classes.reg" ||
    fail "regsvr $name: the registry does not name the installed module: $(cat "$work/classes.reg")"
done

# Port 1 of the loopback address has no listener: the connect fails with
# 26710, which proves the socket module loads from the private directory.
expected=$'User authentication failed\nconnect -1 26710'

cmake -S "$consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
[ "$("$work/cmake-consumer/consumer" 1)" = "$expected" ] || fail "the find_package consumer printed: $("$work/cmake-consumer/consumer" 1)"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# The include root alone: the project's own folders stay off the path.
read -r -a cflags <<<"$(pkg-config --cflags popclient)"
if [ "${#cflags[@]}" != 1 ] || [ "$(realpath -m "${cflags[0]#-I}")" != "$(realpath "$prefix/include")" ]; then
  fail "pkg-config --cflags: ${cflags[*]}"
fi
# shellcheck disable=SC2046
g++ -std=c++20 $flags "$consumer/consumer.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs popclient)
[ "$("$work/pc-consumer" 1)" = "$expected" ] || fail "the pkg-config consumer printed: $("$work/pc-consumer" 1)"

# The installed program serves the installed sample mailbox.
"$prefix/bin/popctl" demo --serve --lifetime 1 > "$work/serve.txt"
grep -qx "mailbox $prefix/bin/../share/popclient/demo-mailbox" "$work/serve.txt" || fail "serve: $(cat "$work/serve.txt")"
TMPDIR=$work "$prefix/bin/popctl" demo > "$work/demo.txt" || fail "the installed demo failed: $(cat "$work/demo.txt")"
grep -q 'fetched 5 messages' "$work/demo.txt" || fail "the installed demo: $(cat "$work/demo.txt")"
# The Python package, with the PYTHONPATH the install printed for a prefix of one's own.
python_path=$(sed -n 's/.*finds it with PYTHONPATH=//p' "$work/install.txt")
python=$(sed -n 's/.*; \(.*\) finds it with PYTHONPATH=.*/\1/p' "$work/install.txt")
[ -n "$python_path" ] || fail "the install did not say what PYTHONPATH to set: $(cat "$work/install.txt")"
# An instrumented build's extension needs the sanitizer runtimes before the interpreter.
preload=
if [[ $flags == *sanitize* ]]; then preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"; fi
[ "$(LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc PYTHONPATH=$python_path "$python" -c 'import popclient; print(popclient.module_directory)')" = "$prefix/lib/popclient" ] ||
  fail "the installed Python package does not import from $python_path"
echo "install test: passed"
