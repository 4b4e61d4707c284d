#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build, then the same suite
# built with AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target for a
# bounded time (QORV_FUZZ_SECONDS, 20 by default), then the suite cross-built for 64-bit ARM
# and run under emulation, then the suite with clang and libc++ (host, and arm64 under
# emulation), and last the device branch with its ELF rules and the AAR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh

jobs=${QORV_JOBS:-$(nproc)}
run_suite() {  # build-folder, extra cmake arguments...
  local build=$1
  shift
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; return 1; }
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
}

mkdir -p build
echo "== plain build"
run_suite build/plain

echo "== clang-tidy"
run-clang-tidy -p build/plain -quiet -j "$jobs" "$root/(engine|card|jni|host|tests)/" \
  > build/clang-tidy.log 2>&1 || { grep -E 'error|warning' build/clang-tidy.log; exit 1; }
echo "clang-tidy: clean"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
# A failed allocation gives null, as in the shipped build, so that its handling is what runs.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build/sanitize -DQORV_SANITIZE=ON

echo "== fuzz targets (clang, libFuzzer, ASan + UBSan), bounded runs"
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQORV_FUZZ=ON -DQORV_FUZZ_SECONDS="${QORV_FUZZ_SECONDS:-20}" \
  > build/fuzz.configure.log 2>&1 ||
  { cat build/fuzz.configure.log; exit 1; }
cmake --build build/fuzz -j "$jobs" --target fuzzers
ctest --test-dir build/fuzz -j "$jobs" --output-on-failure --timeout 600 -L fuzz

echo "== arm64 build, run under emulation"
scripts/test-arm64.sh build/arm64

echo "== clang + libc++ build"
scripts/test-clang.sh host build/clang-host

echo "== clang + libc++ arm64 build, run under emulation"
scripts/test-clang.sh arm64 build/clang-arm64

echo "== device branch (stand-in NDK toolchain), its ELF rules, the AAR"
scripts/test-android.sh build/android
