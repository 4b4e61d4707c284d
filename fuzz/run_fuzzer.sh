#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on its committed seeds. New inputs and any crash
# go to the work folder, never into the seeds.
#   run_fuzzer.sh FUZZER SEED-DIR WORK-DIR SECONDS [libFuzzer options]...
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/corpus"
# A module's huge count or length makes the library ask for huge memory. As on a phone, an
# allocation past 1 GiB fails (returns null) and the library must cope; libFuzzer's own limit
# on one allocation is lifted so that this, not it, decides.
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:allocator_may_return_null=1:max_allocation_size_mb=1024
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-}:print_stacktrace=1
exec "$fuzzer" -max_total_time="$seconds" -seed=1 -print_final_stats=1 \
  -rss_limit_mb=2560 -malloc_limit_mb=1048576 -artifact_prefix="$work/" "$@" \
  "$work/corpus" "$seeds"
