#!/usr/bin/env bash
# Builds the library with its log floor at INFO, as a release build sets it, and runs the tests
# that hold there: every operation and native gives the same result and the same warning and
# error lines as in the default build, writes no debug line, and the library holds none of the
# debug lines' texts. The host log stand-in's own tests run in it too.
#
#   scripts/test-log-floor.sh [BUILD_DIR]     (default build/log-floor)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build/log-floor}
jobs=${QORV_JOBS:-$(nproc)}
mkdir -p "$(dirname "$build")"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_LOG_FLOOR=INFO -DQORV_BENCH=OFF \
  > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
