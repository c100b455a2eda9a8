#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test twice: an optimised
# build, and a debug build under AddressSanitizer and UndefinedBehaviorSanitizer.
# Last, the fuzz targets are built with clang and each runs FUZZ_SECONDS (default 30)
# over its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh all
export QT_QPA_PLATFORM=offscreen
# JOBS=N uses N cores instead of all of them, in every stage (FUZZ_JOBS, when set, for
# the fuzz stage alone).
jobs="${JOBS:-$(nproc)}"

cmake -S . -B build/tests -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/tests -j"$jobs"
(cd build/tests && ctest --output-on-failure -j"$jobs")

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DFERNWHEEL_SANITIZE=ON
cmake --build build/sanitize -j"$jobs"
(cd build/sanitize && ctest --output-on-failure -j"$jobs")

cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DFERNWHEEL_FUZZ=ON -DFERNWHEEL_TESTS=OFF
cmake --build build/fuzz -j"$jobs" --target fuzz_targets
FUZZ_SECONDS="${FUZZ_SECONDS:-30}" FUZZ_JOBS="${FUZZ_JOBS:-$jobs}" bash tests/fuzz/run-fuzzers.sh build/fuzz
