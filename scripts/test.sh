#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, in stages. With no stage named it runs
# all of them in the order that --list shows: that full run is the one CI runs.
#
#   scripts/test.sh [STAGE]...   runs only the stages named, in the order given
#   scripts/test.sh --list       lists the stages and what each one does
#   scripts/test.sh --help       shows this text and the stages
#
# A stage run alone configures and builds what it needs. QORV_JOBS=N caps the parallel jobs
# (default: one a processor); QORV_FUZZ_SECONDS sets each fuzz target's time (default 20).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$root"

# ---- the stages: one function stage_NAME each, registered in `stages` below

suite() {  # build-folder, extra cmake arguments...: configures, builds, runs its CTest suite
  configure . "$@"
  cmake --build "$1" -j "$jobs"
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 600
}

stage_plain() { suite build/plain; }

# The folders, relative to the checkout, whose compiled sources clang-tidy checks.
tidy_folders=(engine card jni host tests pkcs11 token_double)

# Prints one exact pattern a line for each file of the compile database ($1) that lies in one
# of tidy_folders, as run-clang-tidy names the file. The files are picked by their path
# relative to the checkout, so no character of the checkout's own path can change the choice.
tidy_patterns() {
  python3 - "$1" "$root" "${tidy_folders[@]}" << 'EOF'
import json, os, re, sys
database, root, folders = sys.argv[1], os.path.realpath(sys.argv[2]), set(sys.argv[3:])
names = set()
with open(database) as f:
    for entry in json.load(f):
        name = entry["file"]
        if not os.path.isabs(name):
            name = os.path.normpath(os.path.join(entry["directory"], name))
        if os.path.relpath(os.path.realpath(name), root).split(os.sep)[0] in folders:
            names.add(name)
for name in sorted(names):
    print("^" + re.escape(name) + "$")
EOF
}

stage_tidy() {
  configure . build/plain  # for its compile_commands.json
  local listed patterns=()
  listed=$(tidy_patterns build/plain/compile_commands.json)
  [ -z "$listed" ] || mapfile -t patterns <<< "$listed"
  if [ ${#patterns[@]} -eq 0 ]; then
    echo "clang-tidy: no file to check in build/plain/compile_commands.json under" \
      "${tidy_folders[*]}" >&2
    return 1
  fi
  # The log without the colours that run-clang-tidy may ask for.
  if ! run-clang-tidy -p build/plain -quiet -j "$jobs" "${patterns[@]}" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' > build/clang-tidy.log; then
    grep -E ': (error|warning): ' build/clang-tidy.log ||
      { echo "clang-tidy failed without an error or a warning; the end of build/clang-tidy.log:"
        tail -n 20 build/clang-tidy.log; }
    return 1
  fi
  echo "clang-tidy: clean, ${#patterns[@]} files checked"
}

# The library with its log floor at INFO, as a release build sets it (test-log-floor.sh).
stage_floor() { scripts/test-log-floor.sh build/log-floor; }

stage_sanitize() {
  # Set for this stage's commands only. A failed allocation gives null, as in the shipped
  # build, so that its handling is what runs.
  local -x ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1
  local -x UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  suite build/sanitize -DQORV_SANITIZE=ON
}

stage_fuzz() {
  configure . build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQORV_FUZZ=ON \
    -DQORV_FUZZ_SECONDS="${QORV_FUZZ_SECONDS:-20}"
  cmake --build build/fuzz -j "$jobs" --target fuzzers
  ctest --test-dir build/fuzz -j "$jobs" --output-on-failure --timeout 600 -L fuzz
}

# The library, the provider and the demo on a virtual card over pcsc-lite (scripts/pcsc-card.sh).
stage_pcsc() {
  scripts/deps.sh pcscd vsmartcard-vpcd libcacard-dev libnss3-tools opensc-pkcs11
  configure . build/pcsc -DQORV_PCSC=ON
  cmake --build build/pcsc -j "$jobs" --target pcsc_tests
  ctest --test-dir build/pcsc -j "$jobs" --output-on-failure --timeout 600 -L pcsc
}

stage_arm64() { scripts/test-arm64.sh build/arm64; }

stage_clang() { scripts/test-clang.sh host build/clang-host; }

stage_clang_arm64() { scripts/test-clang.sh arm64 build/clang-arm64; }

stage_android() { scripts/test-android.sh build/android; }

# Every stage, in the order of the full run: its name (the function stage_NAME runs it), then
# what it does.
stages=(
  "plain     the plain build and its whole suite"
  "tidy      clang-tidy over the sources (configures build/plain for its compile commands)"
  "floor     the log floor at INFO, as a release build sets it (test-log-floor.sh)"
  "sanitize  the suite built with AddressSanitizer, UndefinedBehaviorSanitizer, leak detection"
  "pcsc      the library, the provider and the demo on a virtual card over pcsc-lite (pcsc-card.sh)"
  "fuzz      each fuzz target (clang, libFuzzer, ASan + UBSan) for a bounded time"
  "arm64     the suite cross-built for 64-bit ARM and run under emulation (test-arm64.sh)"
  "clang     the suite built with clang and libc++, JVM tests included (test-clang.sh host)"
  "clang_arm64 the suite with clang and libc++ for arm64, under emulation (test-clang.sh arm64)"
  "android   the device route (android-build.sh --standin): Android's headers, ELF rules, release and debug AARs; keep rules under ProGuard (test-android.sh)"
)

# ---- the command line

names=()
declare -A about
for entry in "${stages[@]}"; do
  name=${entry%% *} text=${entry#* }
  names+=("$name")
  about[$name]=${text#"${text%%[! ]*}"}
done
list() {
  for name in "${names[@]}"; do printf '  %-12s %s\n' "$name" "${about[$name]}"; done
}
usage() {
  awk 'NR > 1 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"
  echo
  echo "Stages:"
  list
}

chosen=()
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    --list) list; exit 0 ;;
    -*) echo "test.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
  if [ -z "$arg" ] || [ -z "${about[$arg]+known}" ]; then
    echo "test.sh: unknown stage '$arg'; the stages are: ${names[*]}" >&2
    exit 2
  fi
  chosen+=("$arg")
done
[ ${#chosen[@]} -gt 0 ] || chosen=("${names[@]}")

# ---- the run

duration() {  # seconds -> e.g. 41s, 3m05s
  if [ "$1" -ge 60 ]; then printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); else printf '%ds' "$1"; fi
}
finished=() running="" started=0 all_started=$SECONDS
summary() {  # on exit: one line with each stage run and its time
  local line
  if [ -n "$running" ]; then
    finished+=("$running FAILED after $(duration $((SECONDS - started)))")
  fi
  [ ${#finished[@]} -gt 0 ] || return 0
  printf -v line '%s, ' "${finished[@]}"
  line=${line%, }
  [ -n "$running" ] || line+=" ($(duration $((SECONDS - all_started))) in all)"
  echo "== test.sh: $line"
}

scripts/deps.sh
mkdir -p build
trap summary EXIT
for name in "${chosen[@]}"; do
  echo "== $name: ${about[$name]}"
  running=$name started=$SECONDS
  "stage_$name"
  finished+=("$name $(duration $((SECONDS - started)))")
  running=""
done
