#!/usr/bin/env bash
# A long fuzz run: builds the fuzz targets in build/fuzz, runs each one for SECONDS on its
# seeds, at most JOBS targets side by side (one core each), and prints every target's
# executions and covered edges. Each target's corpus, log and any crash go to
# build/fuzz/long/<target>/; the seeds are never written.
#   fuzz/long_run.sh [SECONDS [JOBS]]        (defaults: 900 seconds, 6 side by side)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
cd "$root"
seconds=${1:-900}
jobs=${2:-6}

configure . build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQORV_FUZZ=ON
cmake --build build/fuzz -j "$jobs" --target fuzzers

targets=()
for source in fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" .cpp)
  targets+=("${name%_fuzzer}")
done

run_target() {  # name
  local work=build/fuzz/long/$1
  rm -rf "$work"
  mkdir -p "$work"
  fuzz/run_fuzzer.sh "build/fuzz/fuzz/$1_fuzzer" "fuzz/seeds/$1" "$work" "$seconds" \
    > "$work/fuzz.log" 2>&1 || { echo "$1: failed, see $work/fuzz.log" >&2; return 1; }
}
export -f run_target
export seconds
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target {}' || status=1

# Covered edges once the seeds ran, and at the end.
printf '%-14s %14s %14s %8s\n' target executions edges corpus
for name in "${targets[@]}"; do
  log=build/fuzz/long/$name/fuzz.log
  runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -1)
  seeded=$(grep -m1 -E '^#[0-9]+.*INITED.*cov: ' "$log" | sed -E 's/.* cov: ([0-9]+).*/\1/')
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1)
  edges=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<< "$last")
  corpus=$(sed -E 's/.* corp: ([0-9]+).*/\1/' <<< "$last")
  printf '%-14s %14s %14s %8s\n' "$name" "${runs:-?}" "${seeded:-?} -> ${edges:-?}" "${corpus:-?}"
done
exit "$status"
