#!/usr/bin/env bash
# Builds the library with its log floor at INFO, as a release build sets it, and runs the tests
# that hold there: every operation and native gives the same result and the same warning and
# error lines as in the default build, writes no debug line, and the library holds none of the
# debug lines' texts. The host log stand-in's own tests run in it too.
#
#   scripts/test-log-floor.sh [BUILD_DIR]     (default build/log-floor)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$root"
build=${1:-build/log-floor}
configure . "$build" -DQORV_LOG_FLOOR=INFO -DQORV_BENCH=OFF
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
