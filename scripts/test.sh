#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test, in stages. With no stage named it runs
# all of them, started in the order that --list shows: that full run is the one CI runs.
#
#   scripts/test.sh [STAGE]...        runs only the stages named, started in the order given
#   scripts/test.sh --list            lists the stages: what each one does, its build folder
#   scripts/test.sh --help            shows this text and the stages
#   scripts/test.sh --run-stage NAME  runs one stage here, its output as it comes, with no
#                                     installs first (what each stage's CTest test runs)
#
# CTest runs the stages (the project scripts/stages, in build/stages/runner), two side by side,
# each with its output in build/stages/NAME.log, shown whole when it ends; fuzz runs with none
# beside it. After a failure no stage starts; those running finish. QORV_SIDE_BY_SIDE=N runs N
# side by side (1: one at a time). A stage run alone configures and builds what it needs.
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
# what it does and where it builds. This list is the one description of the stages (--list).
stages=(
  "plain     the plain build and its whole suite (build/plain)"
  "tidy      the include and format checks (check-sources.sh), then clang-tidy over the compiled sources of ${tidy_folders[*]} (build/tidy, configured only)"
  "floor     the log floor at INFO, as a release build sets it: the same results and warning and error lines, no debug line nor its text; the log stand-in's tests (test-log-floor.sh, build/log-floor)"
  "sanitize  the suite built with AddressSanitizer, UndefinedBehaviorSanitizer, leak detection (build/sanitize)"
  "pcsc      the library, the provider and the demo on a virtual card over pcsc-lite: cards pulled out, dropped mid-call, pcscd restarted, a second process; needs root (pcsc-card.sh, build/pcsc)"
  "fuzz      each fuzz target (clang, libFuzzer, ASan + UBSan) for a bounded time (build/fuzz)"
  "arm64     the suite cross-built for 64-bit ARM and run under emulation (test-arm64.sh, build/arm64)"
  "clang     the suite built with clang and libc++, JVM tests included (test-clang.sh host, build/clang-host)"
  "clang_arm64 the suite with clang and libc++ for arm64, under emulation (test-clang.sh arm64, build/clang-arm64)"
  "android   the device route (android-build.sh --standin): Android's headers, ELF rules, release and debug AARs; keep rules under ProGuard (test-android.sh, build/android)"
)

# ---- the command line

names=("${stages[@]%% *}")

text_of() {  # name, entries "NAME TEXT"...: prints the TEXT of NAME's entry; fails if none
  local name=$1 entry text
  shift
  for entry in "$@"; do
    [ "${entry%% *}" = "$name" ] || continue
    text=${entry#* }
    echo "${text#"${text%%[! ]*}"}"
    return 0
  done
  return 1
}
list() {  # each stage's text folded under its name
  local name first more
  for name in "${names[@]}"; do
    text_of "$name" "${stages[@]}" | fold -s -w 86 | {
      read -r first
      printf '  %-12s %s\n' "$name" "$first"
      while read -r more; do printf '%15s%s\n' '' "$more"; done
    }
  done
}
usage() {
  awk 'NR > 1 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"
  echo
  echo "Stages:"
  list
}
stage_named() {  # argument: checks that it names a stage
  [ -n "$1" ] && text_of "$1" "${stages[@]}" > /dev/null && return 0
  echo "test.sh: unknown stage '$1'; the stages are: ${names[*]}" >&2
  exit 2
}

if [ "${1-}" = --run-stage ]; then
  [ $# -eq 2 ] || { echo "test.sh: --run-stage takes one stage" >&2; exit 2; }
  stage_named "$2"
  "stage_$2"
  exit 0
fi

chosen=()
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    --list) list; exit 0 ;;
    -*) echo "test.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
  esac
  stage_named "$arg"
  chosen+=("$arg")
done
[ ${#chosen[@]} -gt 0 ] || chosen=("${names[@]}")

# Stages side by side: most of them leave processors idle for part of their time (configure
# steps, links, tests that wait, downloads, the single threads of the emulator and of ProGuard),
# and the other stage fills them. QORV_SIDE_BY_SIDE=1 runs one stage at a time.
side_by_side=${QORV_SIDE_BY_SIDE:-2}
[[ $side_by_side =~ ^[1-9][0-9]*$ ]] ||
  { echo "test.sh: QORV_SIDE_BY_SIDE is a number of stages, not '$side_by_side'" >&2; exit 2; }

# ---- the run

duration() {  # seconds -> e.g. 41s, 3m05s
  if [ "$1" -ge 60 ]; then printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); else printf '%ds' "$1"; fi
}

# Passes on CTest's output of the stages: each stage's heading in place of CTest's line when it
# starts, and its log whole after CTest's line when it ends. CTest's closing lines stay, less
# its hints at the files of the stages project (the stages' logs are shown). Then one line: each
# stage's time or the one that failed, in the order asked.
show_stages() {
  local line name verdict started=() ended=()
  while IFS= read -r line; do
    if [[ $line =~ ^\ +Start\ +[0-9]+:\ ([^ ]+)$ ]]; then
      name=${BASH_REMATCH[1]}
      started+=("$name $SECONDS")
      echo "== $name started (its output when it ends): $(text_of "$name" "${stages[@]}")"
    elif [[ $line =~ \ Test\ +#[0-9]+:\ ([^ ]+)\ .*\ ([0-9]+)\.[0-9]+\ sec$ ]]; then
      name=${BASH_REMATCH[1]}
      verdict="FAILED after $(duration "${BASH_REMATCH[2]}")"
      [[ $line != *" Passed "* ]] || verdict="passed in $(duration "${BASH_REMATCH[2]}")"
      ended+=("$name $verdict")
      echo "$line"
      echo "== $name: $verdict; its output:"
      [ ! -f "build/stages/$name.log" ] || cat "build/stages/$name.log"
    elif [[ $line != "Output from these tests are in: "* && $line != 'Use "--rerun-failed'* ]]; then
      echo "$line"
    fi
  done
  summary
}

summary() {  # uses show_stages's started and ended
  local name text start line parts=() waiting=() whole=yes
  for name in "${chosen[@]}"; do
    if text=$(text_of "$name" "${ended[@]+"${ended[@]}"}"); then
      parts+=("$name ${text#passed in }")
      [[ $text == passed* ]] || whole=""
    elif start=$(text_of "$name" "${started[@]+"${started[@]}"}"); then
      parts+=("$name stopped after $(duration $((SECONDS - start)))")
      whole=""
    else
      waiting+=("$name")
    fi
  done
  [ ${#parts[@]} -gt 0 ] || return 0
  printf -v line '%s, ' "${parts[@]}"
  line=${line%, }
  [ ${#waiting[@]} -eq 0 ] || { line+="; not started: ${waiting[*]}"; whole=""; }
  [ -z "$whole" ] || line+=" ($(duration "$SECONDS") in all)"
  echo "== test.sh: $line"
}

scripts/deps.sh
mkdir -p build/stages
# The run's RSA keys (scripts/provision-softhsm.sh), made afresh for each run.
export QORV_KEY_POOL=$root/build/key-pool
rm -rf "$QORV_KEY_POOL"
# A fresh stages project each run: CTest would start an earlier run's failed stage first.
runner=build/stages/runner
rm -rf "$runner"
configure scripts/stages "$runner" -DQORV_STAGES="$(IFS=';' && echo "${chosen[*]}")" \
  -DQORV_TEST_SH="$root/scripts/test.sh" -DQORV_LOGS="$root/build/stages"
(cd "$runner" && ctest -j "$side_by_side" --stop-on-failure 2>&1) | show_stages
