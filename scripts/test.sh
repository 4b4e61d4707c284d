#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, in stages. With no stage named it runs
# all of them, started in the order that --list shows: that full run is the one CI runs.
#
#   scripts/test.sh [STAGE]...   runs only the stages named, started in the order given
#   scripts/test.sh --list       lists the stages and what each one does
#   scripts/test.sh --help       shows this text and the stages
#
# Two stages run side by side, each with its output in build/stages/NAME.log, shown when it
# ends; fuzz runs with no other beside it. QORV_SIDE_BY_SIDE=N runs N side by side (1: one at
# a time, the output as it comes). A stage run alone configures and builds what it needs.
# QORV_JOBS=N caps each stage's parallel jobs (default: one a processor); QORV_FUZZ_SECONDS
# sets each fuzz target's time (default 20).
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
tidy_folders=(base engine card jni host tests pkcs11 token_double)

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

# The include and format checks first, as they take seconds. Then a build folder of its own,
# configured only, for its compile_commands.json: the plain stage may be building in build/plain
# at the same time.
stage_tidy() {
  scripts/check-sources.sh
  configure . build/tidy
  local listed patterns=()
  listed=$(tidy_patterns build/tidy/compile_commands.json)
  [ -z "$listed" ] || mapfile -t patterns <<< "$listed"
  if [ ${#patterns[@]} -eq 0 ]; then
    echo "clang-tidy: no file to check in build/tidy/compile_commands.json under" \
      "${tidy_folders[*]}" >&2
    return 1
  fi
  # The log without the colours that run-clang-tidy may ask for.
  if ! run-clang-tidy -p build/tidy -quiet -j "$jobs" "${patterns[@]}" 2>&1 |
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
  "tidy      the include and format checks (check-sources.sh), then clang-tidy over the sources (configures build/tidy for its compile commands)"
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

# Stages side by side: most of them leave processors idle for part of their time (configure
# steps, links, tests that wait, downloads, the single threads of the emulator and of ProGuard),
# and the other stage fills them. QORV_SIDE_BY_SIDE=1 runs one stage at a time.
side_by_side=${QORV_SIDE_BY_SIDE:-2}
[[ $side_by_side =~ ^[1-9][0-9]*$ ]] ||
  { echo "test.sh: QORV_SIDE_BY_SIDE is a number of stages, not '$side_by_side'" >&2; exit 2; }
[ ${#chosen[@]} -gt 1 ] || side_by_side=1

declare -A result=() started_at=() stage_of=()
failed="" all_started=$SECONDS
summary() {  # on exit: one line with each stage run and its time, in the order asked
  local line name parts=()
  for name in "${chosen[@]}"; do
    if [ -n "${result[$name]+set}" ]; then
      parts+=("$name ${result[$name]}")
    elif [ -n "${started_at[$name]+set}" ]; then
      parts+=("$name FAILED after $(duration $((SECONDS - started_at[$name])))")
      failed=$name
    fi
  done
  [ ${#parts[@]} -gt 0 ] || return 0
  printf -v line '%s, ' "${parts[@]}"
  line=${line%, }
  [ -n "$failed" ] || line+=" ($(duration $((SECONDS - all_started))) in all)"
  echo "== test.sh: $line"
}

# One at a time, each stage's output as it comes.
run_in_turn() {
  local name
  for name in "${chosen[@]}"; do
    echo "== $name: ${about[$name]}"
    started_at[$name]=$SECONDS
    "stage_$name"
    result[$name]=$(duration $((SECONDS - started_at[$name])))
  done
}

# Side by side, in the order asked: each stage writes to build/stages/NAME.log, shown whole when
# the stage ends. After a failure no stage starts; those running finish.
start_stage() {  # name
  echo "== $1: ${about[$1]} (started; output when it ends)"
  started_at[$1]=$SECONDS
  ("stage_$1") > "build/stages/$1.log" 2>&1 &
  stage_of[$!]=$1
}
end_stage() {  # pid status
  local name=${stage_of[$1]} took
  unset "stage_of[$1]"
  took=$(duration $((SECONDS - started_at[$name])))
  if [ "$2" -eq 0 ]; then
    result[$name]=$took
    echo "== $name: passed in $took; its output:"
  else
    result[$name]="FAILED after $took"
    failed=$name
    echo "== $name: FAILED after $took; its output:"
  fi
  cat "build/stages/$name.log"
}
# Stages that run with none beside them: a fuzz target runs for a set time, and a stage beside it
# would take processor time from its executions. It waits until nothing else runs; the stages
# after it may start before it.
alone=(fuzz)
runs_alone() {  # name
  [[ " ${alone[*]} " == *" $1 "* ]]
}
# The first stage of the queue that may start now, if any: sets $next.
next_stage() {
  local name running=("${stage_of[@]}")
  next=""
  [ -z "$failed" ] && [ ${#running[@]} -lt "$side_by_side" ] || return 0
  if [ ${#running[@]} -gt 0 ] && runs_alone "${running[0]}"; then return 0; fi
  for name in "${queue[@]}"; do
    if [ ${#running[@]} -eq 0 ] || ! runs_alone "$name"; then
      next=$name
      return 0
    fi
  done
}
run_side_by_side() {
  local queue=("${chosen[@]}") pid status next name left
  mkdir -p build/stages
  while true; do
    next_stage
    while [ -n "$next" ]; do
      start_stage "$next"
      left=()
      for name in "${queue[@]}"; do [ "$name" = "$next" ] || left+=("$name"); done
      queue=("${left[@]+"${left[@]}"}")
      next_stage
    done
    [ ${#stage_of[@]} -gt 0 ] || break
    status=0
    wait -n -p pid "${!stage_of[@]}" || status=$?
    end_stage "$pid" "$status"
  done
  [ -z "$failed" ]
}

scripts/deps.sh
mkdir -p build
# The run's RSA keys (scripts/provision-softhsm.sh), made afresh for each run.
export QORV_KEY_POOL=$root/build/key-pool
rm -rf "$QORV_KEY_POOL"
trap summary EXIT
if [ "$side_by_side" -gt 1 ]; then run_side_by_side; else run_in_turn; fi
