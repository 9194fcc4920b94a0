#!/usr/bin/env bash
# Installs what is missing, builds a release build and runs "popctl demo".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install-deps.sh
pop_install_deps || { echo "demo.sh: installing the packages failed" >&2; exit 1; }

dir=build/release
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j "${POP_JOBS:-$(nproc)}" --target popctl >/dev/null
exec "$dir/bin/popctl" demo "$@"
