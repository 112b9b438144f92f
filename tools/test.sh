#!/bin/sh
# Sets up, builds (release and sanitizer builds) and runs every test.
set -e
cd "$(dirname "$0")/.."
tools/setup.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
status=0
(cd build && ctest -j "$jobs" --output-on-failure) || status=1
(cd build-asan && SCENARIO_QUICK=1 ctest -j "$jobs" --output-on-failure) || status=1
exit $status
