#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: an optimised
# build, and a debug build under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export QT_QPA_PLATFORM=offscreen
jobs="$(nproc)"

cmake -S . -B build/tests -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/tests -j"$jobs"
(cd build/tests && ctest --output-on-failure -j"$jobs")

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DFERNWHEEL_SANITIZE=ON
cmake --build build/sanitize -j"$jobs"
(cd build/sanitize && ctest --output-on-failure -j"$jobs")
