#!/usr/bin/env bash
# Installs the dependencies, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DFERNWHEEL_TESTS=OFF
# JOBS=N builds on N cores instead of all of them.
cmake --build build/release -j"${JOBS:-$(nproc)}"
exec ./build/release/app/fernwheel "$@"
