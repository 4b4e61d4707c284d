#!/usr/bin/env bash
# Line coverage of the library by the fuzz inputs: builds the targets with clang's
# source-based coverage in build/fuzz-cov, runs each target once over its seeds and the corpus
# of the last long run (build/fuzz/long/<target>/corpus, when there is one), and prints the
# share of lines of base/, engine/, card/, jni/ and host/ that the inputs reach: each target's,
# then all targets' together, by file and by folder.
#   fuzz/coverage.sh [JOBS]                  (default: 6 parallel build jobs)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
cd "$root"
jobs=${1:-6}

configure . build/fuzz-cov -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQORV_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate
cmake --build build/fuzz-cov -j "$jobs" --target fuzzers > build/fuzz-cov.build.log 2>&1 ||
  { tail -30 build/fuzz-cov.build.log; exit 1; }

profiles=build/fuzz-cov/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
folders=("$root/base" "$root/engine" "$root/card" "$root/jni" "$root/host")
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024
# The log stand-in is a library of its own beside the targets.
log_library=(-object build/fuzz-cov/lib/liblog.so)
objects=()
printf '%-14s %s\n' target 'lines of base/, engine/, card/, jni/ and host/ covered'
for source in fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" _fuzzer.cpp)
  binary=build/fuzz-cov/fuzz/${name}_fuzzer
  inputs=("fuzz/seeds/$name")
  if [ -d "build/fuzz/long/$name/corpus" ]; then inputs+=("build/fuzz/long/$name/corpus"); fi
  LLVM_PROFILE_FILE=$profiles/$name.profraw "$binary" -runs=0 -rss_limit_mb=2560 \
    -malloc_limit_mb=1048576 "${inputs[@]}" > "$profiles/$name.log" 2>&1
  llvm-profdata merge -sparse "$profiles/$name.profraw" -o "$profiles/$name.profdata"
  total=$(llvm-cov report "$binary" "${log_library[@]}" -instr-profile="$profiles/$name.profdata" \
            "${folders[@]}" |
          awk '$1 == "TOTAL" { print $8 - $9 " of " $8 " (" $10 ")" }')
  printf '%-14s %s\n' "$name" "$total"
  objects+=(-object "$binary")
done
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"
echo "all targets, by file:"
llvm-cov report "${objects[@]:1}" "${log_library[@]}" -instr-profile="$profiles/all.profdata" \
  "${folders[@]}"
echo "all targets, by folder:"
for folder in "${folders[@]}"; do
  llvm-cov report "${objects[@]:1}" "${log_library[@]}" -instr-profile="$profiles/all.profdata" \
    "$folder" |
    awk -v name="$(basename "$folder")/" \
      '$1 == "TOTAL" { printf "%-14s %s of %s lines (%s)\n", name, $8 - $9, $8, $10 }'
done
