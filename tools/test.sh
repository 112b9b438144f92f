#!/bin/sh
# Sets up, builds (release, sanitizer and the boards' mipsel builds) and runs every test.
set -e
cd "$(dirname "$0")/.."
tools/setup.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
# The stages the cross smoke test runs under qemu-mipsel; here a missing stage is a failure.
tools/cross-build.sh
status=0
# The release run includes the test machine's cases (label vm, release build only); the first
# fetches Debian's kernel package into build/vm, and says so when it cannot.
(cd build && CROSS_REQUIRED=1 ctest -j "$jobs" --output-on-failure) || status=1
(cd build-asan && SCENARIO_QUICK=1 ctest -j "$jobs" --output-on-failure) || status=1
exit $status
