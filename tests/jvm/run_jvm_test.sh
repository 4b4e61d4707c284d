#!/usr/bin/env bash
# Runs the JUnit tests of one jar in a JVM of their own under -Xcheck:jni, and fails on any
# JNI warning in the JVM's output as well as on a failed test.
#
#   run_jvm_test.sh [--emulator PROGRAM] --java JAVA [--jvm-option OPTION]... --junit JAR
#                   --run-dir DIR --library-path DIR --class-path CP --tests JAR
#                   [--asan-runtime LIB | --skip REASON] [--provision SCRIPT [OPTION]...]
#
# With --emulator the JVM (one of another machine) runs under that program.
# The run folder is made afresh; it holds the log file (QORV_LOG_FILE) and, with --provision,
# the SoftHSM2 token, provisioned with the options that follow the script.
set -euo pipefail

asan_runtime="" provision=() emulator=() jvm_options=()
while [ $# -gt 0 ]; do
  case $1 in
    --emulator) emulator=("$2"); shift 2 ;;
    --java) java=$2; shift 2 ;;
    --jvm-option) jvm_options+=("$2"); shift 2 ;;
    --junit) junit=$2; shift 2 ;;
    --run-dir) run_dir=$2; shift 2 ;;
    --library-path) library_path=$2; shift 2 ;;
    --class-path) class_path=$2; shift 2 ;;
    --tests) tests=$2; shift 2 ;;
    --asan-runtime) asan_runtime=$2; shift 2 ;;
    --skip) echo "skipped: $2"; exit 77 ;;
    --provision) shift; provision=("$@"); break ;;
    *) echo "run_jvm_test.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

rm -rf "$run_dir"
mkdir -p "$run_dir"
export QORV_LOG_FILE=$run_dir/qorv.log
: > "$QORV_LOG_FILE"

if [ ${#provision[@]} -gt 0 ]; then
  token=$run_dir/token
  "${provision[@]:0:1}" "$token" "${provision[@]:1}" > "$run_dir/provision.log" 2>&1 ||
    { cat "$run_dir/provision.log"; exit 1; }
  export SOFTHSM2_CONF=$token/softhsm2.conf QORV_TOKEN_DIR=$token
  # The PIN the script gave the token; hex keeps its bytes whatever the JVM's locale makes of
  # the environment.
  QORV_TOKEN_PIN_HEX=$(od -An -v -tx1 "$token/user-pin" | tr -d ' \n')
  export QORV_TOKEN_PIN_HEX
fi

if [ -n "$asan_runtime" ]; then
  # The sanitized library needs the ASan runtime first in the process. The JVM itself uses
  # SIGSEGV, SIGBUS and SIGFPE for its own ends and keeps memory until exit. An allocation the
  # allocator cannot give returns null, as on a phone, so that a module's huge count reaches the
  # library's own handling.
  export LD_PRELOAD=$asan_runtime
  asan=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0
  asan=$asan:allocator_may_return_null=1
  export ASAN_OPTIONS=$asan:halt_on_error=1:suppressions=$(dirname "$0")/jvm.asan-suppressions
fi

output=$run_dir/jvm-output.txt
status=0
"${emulator[@]}" "$java" "${jvm_options[@]}" -Xcheck:jni -Djava.library.path="$library_path" \
  -jar "$junit" --disable-banner --disable-ansi-colors --fail-if-no-tests \
  --exclude-engine=junit-vintage --class-path "$class_path" --scan-class-path "$tests" \
  > "$output" 2>&1 || status=$?
cat "$output"

# -Xcheck:jni reports at the start of a line: "WARNING in native method: ...",
# "WARNING: JNI local refs: ...", "Warning: SIGSEGV handler modified!", "FATAL ERROR in ...",
# with the native method's stack on the lines after it. Prints each such report but those of
# the JDK's own PKCS #11 wrapper, which some tests use to put objects on the token: it holds
# a few local references for each attribute of a template until its native method returns, so
# HotSpot reports it for any long template. Those are the JDK's references, not this library's.
jni_warnings() {
  awk '
    report != "" {
      if (!(report ~ /^WARNING: JNI local refs: / &&
            $0 ~ /^[ \t]+at sun\.security\.pkcs11\.wrapper\.PKCS11\.C_[A-Za-z]+\(/)) print report
      report = ""
    }
    /^(WARNING|Warning|FATAL ERROR)/ { report = $0 }
    END { if (report != "") print report }
  ' "$1"
}
if [ -n "$(jni_warnings "$output")" ]; then
  echo "run_jvm_test.sh: the JVM reported a JNI warning (see above)" >&2
  status=1
fi
[ "$status" -eq 0 ] || echo "run_jvm_test.sh: library log in $QORV_LOG_FILE" >&2
exit "$status"
