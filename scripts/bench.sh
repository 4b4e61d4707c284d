#!/usr/bin/env bash
# Builds and runs every benchmark, then regenerates BENCHMARKS.md and its plot from the
# results in bench/results/. Installs what is missing (as root). Takes about 12 minutes.
#
#   scripts/bench.sh [--seconds S] [--provider-only] [--constant-time-only] [--log-only]
#                    [--card-only] [--side-by-side-only] [--ec-only]
#
#   --seconds S           seconds of alternating calls per case (default 4)
#   --provider-only       only the JCA provider's step, then the report from the results there
#                         are
#   --constant-time-only  only the step of the decryption's time against where a block is
#                         wrong, then the report
#   --log-only            only the step of the log's cost per line, then the report
#   --card-only           only the virtual card's step (as root: it starts
#                         scripts/pcsc-card.sh), then the report
#   --side-by-side-only   only the step of the provider on its held session against
#                         SunPKCS11 on the same tokens, then the report
#   --ec-only             only the step of the same with an EC P-256 key, then the report
#
# Steps: the check that the direct sequences make the library's module calls; the C++
# benchmark (library against direct sequence, tokens with 0, 100 and 500 extra certificates)
# in three settings: the log to a file on disk (the reference), to /dev/null, and a second
# build with the debug lines compiled out (QORV_LOG_FLOOR=INFO, the log to the file); the
# log's cost per line on each sink, and against one bare write(2) of the same bytes; the Java
# benchmark (Card's natives against the C path, SunPKCS11 with a kept session); the callgrind
# count of the library's own instructions per call; the JCA provider (load, listing and first handshake by token size, in card calls and
# milliseconds; a TLS 1.3 handshake with the card's key against the key pair in software, both
# held by SunX509; SHA256withRSA, a signature's public-key check and a software PSS signature
# against Card.encrypt); the decryption's time against where a block is wrong (the PKCS #1
# v1.5 unpadding, the OAEP decoding, the TLS premaster unwrap and DECRYPT_MODE's refusals,
# compared by Welch's t-test); the virtual card over pcsc-lite (APDUs, counted by the card relay,
# and ms per native at once and at 40 ms an APDU; the library's APDUs against the direct
# sequence's; the provider's load, listing and handshake); the provider on its held session
# against SunPKCS11 on the same SoftHSM2 tokens, in steady state; the same with an EC P-256
# key (SHA256withECDSA, ECDH, and a TLS 1.3 handshake by ecdsa_secp256r1_sha256); the report.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$root"
seconds=4 provider_only=no constant_time_only=no log_only=no card_only=no side_by_side_only=no
ec_only=no
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --provider-only) provider_only=yes; shift ;;
    --constant-time-only) constant_time_only=yes; shift ;;
    --log-only) log_only=yes; shift ;;
    --card-only) card_only=yes; shift ;;
    --side-by-side-only) side_by_side_only=yes; shift ;;
    --ec-only) ec_only=yes; shift ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
scripts/deps.sh valgrind gnuplot-nox

build=build/bench
floor_build=build/bench-floor
results=bench/results
# The reference sink: a file on the disk of the checkout, as a log on a device is kept.
log_file=$build/log/qorv.log
sizes=(0 100 500)
jobs=$(( jobs < 8 ? jobs : 8 ))
mkdir -p "$build" "$results"
: > "$build/steps.tsv"
step() {  # name command... : runs it and notes how long it took
  local name=$1 start
  shift
  echo "== $name"
  start=$(date +%s)
  "$@"
  printf '%s\t%s\n' "$name" "$(( $(date +%s) - start ))" >> "$build/steps.tsv"
}

build_targets() {
  configure . "$build" -DQORV_BENCH=ON
  cmake --build "$build" -j "$jobs" --target qorv_bench qorv_recording_module \
    qorv_bench_cpath qorv_bench_jar qorv_virtual_card
  configure . "$floor_build" -DQORV_BENCH=ON -DQORV_LOG_FLOOR=INFO
  cmake --build "$floor_build" -j "$jobs" --target qorv_bench
}

fresh_log() {  # an empty log file, so that the disk holds one run's lines at a time
  mkdir -p "$(dirname "$log_file")"
  rm -f "$log_file"
}

tokens=$build/tokens
bench_bin=$build/bench/qorv_bench
floor_bin=$floor_build/bench/qorv_bench
certs_list=$(IFS=,; echo "${sizes[*]}")
provision() {
  rm -rf "$tokens"
  # --check provisions the tokens, then runs every case through the recording module.
  "$bench_bin" --check --tokens "$tokens" --certs "$certs_list" | tee "$results/check.txt"
}

cpp_bench_on() {  # binary tsv
  "$1" --tokens "$tokens" --certs "$certs_list" --seconds "$seconds" --tsv "$2" \
    --benchmark_color=false
}
cpp_bench() {
  echo "-- log to a file on disk"
  fresh_log
  QORV_LOG_FILE=$log_file cpp_bench_on "$bench_bin" "$results/library-vs-direct.tsv"
  echo "-- log to /dev/null"
  QORV_LOG_FILE=/dev/null cpp_bench_on "$bench_bin" "$results/library-vs-direct-dev-null.tsv"
  echo "-- debug lines compiled out, log to the file"
  fresh_log
  QORV_LOG_FILE=$log_file cpp_bench_on "$floor_bin" "$results/library-vs-direct-floor.tsv"
  rm -f "$log_file"
}

# The log's cost per line on each sink, against one bare write(2) of the same bytes, and the
# lines each case writes with the floor.
line_costs() {
  fresh_log
  {
    QORV_LOG_FILE=$log_file "$bench_bin" --line-cost file --tokens "$tokens" --certs 0
    QORV_LOG_FILE=/dev/null "$bench_bin" --line-cost /dev/null --tokens "$tokens" --certs 0 |
      tail -n +2
    "$bench_bin" --line-cost "formatted, not written" --no-log-stream --tokens "$tokens" \
      --certs 0 | tail -n +2
  } > "$results/log-line-cost.tsv"
  fresh_log
  {
    QORV_LOG_FILE=$log_file "$bench_bin" --line-vs-write file --tokens "$tokens" --certs 0
    QORV_LOG_FILE=/dev/null "$bench_bin" --line-vs-write /dev/null --tokens "$tokens" \
      --certs 0 | tail -n +2
  } > "$results/log-line-vs-write.tsv"
  rm -f "$log_file"
  cat "$results/log-line-cost.tsv" "$results/log-line-vs-write.tsv"
  local name
  {
    printf 'case\tlog_lines\n'
    for name in $("$floor_bin" --list); do
      printf '%s\t%s\n' "$name" "$(QORV_LOG_FILE=/dev/null "$floor_bin" --count "$name" \
        --certs 0 --tokens "$tokens" | sed -n 's/^log_lines //p')"
    done
  } > "$results/floor-log-lines.tsv"
  step_stamp > "$results/log-run.tsv"
}

java_bench() {
  local cp=$build/java/qorv_card.jar:$build/java/qorv_demo.jar:$build/java/qorv_bench.jar module n
  module=$(sed -n 's/^QORV_DEFAULT_PKCS11_MODULE:[A-Z]*=//p' "$build/CMakeCache.txt")
  module=${QORV_PKCS11_MODULE:-$module}
  fresh_log
  for n in "${sizes[@]}"; do
    SOFTHSM2_CONF=$tokens/certs-$n/softhsm2.conf QORV_LOG_FILE=$log_file \
      java -cp "$cp" -Djava.library.path="$build/lib" org.qorv.bench.CardBench \
      "$tokens/certs-$n" "$n" "$build/card-$n.tsv" "$seconds"
    SOFTHSM2_CONF=$tokens/certs-$n/softhsm2.conf \
      java -cp "$cp" org.qorv.bench.SunPkcs11Bench "$tokens/certs-$n" "$n" "$module" \
      "$build/sunpkcs11-$n.tsv" "$seconds"
  done
  rm -f "$log_file"
  { head -n 1 "$build/card-0.tsv"; for n in "${sizes[@]}"; do tail -n +2 "$build/card-$n.tsv"; done; } \
    > "$results/jni-vs-c.tsv"
  { head -n 1 "$build/sunpkcs11-0.tsv"
    for n in "${sizes[@]}"; do tail -n +2 "$build/sunpkcs11-$n.tsv"; done; } \
    > "$results/sunpkcs11.tsv"
}

count_one() {  # case size -> one line of the instruction table
  local out=$build/callgrind/$1-$2.out own=$build/callgrind/tokens-$1-$2
  # Each run gets its own copy of the token: SoftHSM2 processes that share one token's files
  # disturb each other's sessions.
  mkdir -p "$own"
  cp -r "$tokens/certs-$2" "$own/"
  sed -i "s|^directories.tokendir = .*|directories.tokendir = $(cd "$own/certs-$2" && pwd)/tokens|" \
    "$own/certs-$2/softhsm2.conf"
  LD_BIND_NOW=1 QORV_LOG_FILE=/dev/null valgrind --tool=callgrind --collect-atstart=no \
    --callgrind-out-file="$out" "$bench_bin" --count "$1" --certs "$2" --tokens "$own" \
    > "$out.txt" 2> "$out.log" || { cat "$out.log" >&2; return 1; }
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" \
    "$(python3 bench/scripts/callgrind_split.py "$out" libqorv-jni.so)" \
    "$(sed -n 's/^log_lines //p' "$out.txt")"
}
export -f count_one
export build bench_bin tokens
instructions() {
  rm -rf "$build/callgrind"
  mkdir -p "$build/callgrind"
  {
    printf 'case\tcerts\town\tlog\truntime\tmodule\topenssl\ttotal\tlog_lines\n'
    for n in "${sizes[@]}"; do
      "$bench_bin" --list | sed "s/\$/ $n/"
    done | xargs -P "$jobs" -L 1 bash -c 'count_one "$0" "$1"' | sort -t$'\t' -k2,2n -k1,1
  } > "$results/instructions.tsv"
  cat "$results/instructions.tsv"
}

machine() {
  local virt
  virt=$(lscpu | sed -n 's/^Hypervisor vendor: *//p')
  {
    printf 'CPU\t%s, %s cores%s\n' "$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)" \
      "$(nproc --all)" "${virt:+, virtual machine ($virt)}"
    printf 'Memory\t%s\n' "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)"
    printf 'System\t%s, Linux %s\n' "$(. /etc/os-release && echo "$PRETTY_NAME")" "$(uname -r)"
    for package in softhsm2 libssl3 openjdk-17-jdk-headless g++ libbenchmark-dev valgrind; do
      printf '%s\t%s\n' "$package" "$(dpkg-query -W -f='${Version}' "$package:$(dpkg --print-architecture)")"
    done
    printf 'Load\t%s (1, 5 and 15 minutes, at the end of the run)\n' \
      "$(cut -d' ' -f1-3 /proc/loadavg)"
    # The code measured; the results this script rewrites do not count as a change.
    printf 'Commit\t%s%s\n' "$(git rev-parse --short HEAD)" \
      "$(git diff --quiet HEAD -- . ':!bench/results' ':!BENCHMARKS.md' || echo ' with changes')"
    printf 'Date\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  } > "$results/machine.tsv"
}

step_stamp() {  # the commit, date and load of a step that may run alone
  printf 'Commit\t%s%s\n' "$(git rev-parse --short HEAD)" \
    "$(git diff --quiet HEAD -- . ':!bench/results' ':!BENCHMARKS.md' || echo ' with changes')"
  printf 'Date\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf 'Load\t%s (1, 5 and 15 minutes, at its end)\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# The JCA provider: load, listing and first handshake on tokens of 1, 6 and 50 key pairs, in
# card calls (the library's log to a file) and in milliseconds (the log to /dev/null); then, on
# the smallest, the handshake with the card's key against software and the signatures.
provider_labels=(1 6 50)
provider_java() {  # token log-file arguments...
  local jars=$build/java token=$1 log=$2
  shift 2
  [ "$log" = /dev/null ] || : > "$log"
  SOFTHSM2_CONF=$token/softhsm2.conf QORV_LOG_FILE=$log java -Djava.library.path="$build/lib" \
    -cp "$jars/qorv_card.jar:$jars/qorv_provider.jar:$jars/qorv_demo.jar:$jars/qorv_bench.jar" \
    org.qorv.bench.ProviderBench "$@"
}
provider_bench() {
  local dir=$build/provider n i token keys kind
  rm -rf "$dir"
  mkdir -p "$dir"
  # The TLS server's key pair, in software.
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.pem" \
    -subj /CN=localhost -days 2 2> /dev/null
  for n in "${provider_labels[@]}"; do
    token=$dir/labels-$n keys=(--rsa k2048:2048)
    for ((i = 2; i <= n; i++)); do keys+=(--rsa "$(printf 'key-%02d' "$i"):2048"); done
    scripts/provision-softhsm.sh "$token" "${keys[@]}" > /dev/null
    provider_java "$token" "$dir/count.log" count "$token" "$n" "$dir" "$dir/count-$n.tsv"
    provider_java "$token" /dev/null time "$token" "$n" "$dir" "$dir/time-$n.tsv" "$seconds"
  done
  rm -f "$dir/count.log"
  for kind in count time; do
    { head -n 1 "$dir/$kind-1.tsv"
      for n in "${provider_labels[@]}"; do tail -n +2 "$dir/$kind-$n.tsv"; done; } \
      > "$results/provider-labels-$kind.tsv"
  done
  provider_java "$dir/labels-1" /dev/null compare "$dir/labels-1" "$dir" \
    "$results/provider.tsv" "$seconds"
  # This step may run alone: its own commit, date and load, beside the full run's machine.tsv.
  step_stamp > "$results/provider-run.tsv"
}

# The decryption's time against where a block is wrong. Each comparison of two kinds of block
# takes this many calls, some 20,000 of each kind: about the 16,800 TLS handshakes a group with
# which an outside check found a refusal's cost end to end. The JDK's TLS premaster parameters
# are in a package of its own that it does not export.
constant_time_calls=40000
constant_time_bench() {
  local jars=$build/java
  QORV_LOG_FILE=/dev/null java --add-exports=java.base/sun.security.internal.spec=ALL-UNNAMED \
    -Djava.library.path="$build/lib" \
    -cp "$jars/qorv_card.jar:$jars/qorv_provider.jar:$jars/qorv_bench.jar" \
    org.qorv.provider.ConstantTimeBench "$results/constant-time.tsv" "$constant_time_calls"
  # This step may run alone: its own commit, date and load, beside the full run's machine.tsv.
  { step_stamp; printf 'Calls\t%s\n' "$constant_time_calls"; } > "$results/constant-time-run.tsv"
}

# The virtual card: a fresh one for this step, stopped with it.
card_bench() {
  local jars=$build/java
  scripts/deps.sh pcscd vsmartcard-vpcd libcacard-dev libnss3-tools opensc-pkcs11
  QORV_VIRTUAL_CARD=$build/tests/pcsc/qorv_virtual_card scripts/pcsc-card.sh run "$build/card" \
    bash -c '"$1" --card "$QORV_CARD_DIR" --tsv "$2" &&
      QORV_LOG_FILE=/dev/null java -Djava.library.path="$3" -cp "$4" org.qorv.bench.CardStackBench \
        "$QORV_CARD_DIR" "$5" 9' \
    card "$bench_bin" "$results/card-apdus.tsv" "$build/lib" \
    "$jars/qorv_card.jar:$jars/qorv_provider.jar:$jars/qorv_demo.jar:$jars/qorv_bench.jar" \
    "$results/card-natives.tsv"
}

# The provider on its held session against SunPKCS11 on the same token (its key k2048 and 0,
# 100 or 500 certificates more), each side in a JVM of its own, one after the other, since the
# token refuses a second login while the first is held: the steps from the start once each,
# then signatures and decryptions in steady state (the warm-up's medians by blocks of rounds
# kept in the series table). With 1,000 certificates more, the steps up to the first signature.
# Then, on the token with none more, a TLS 1.3 handshake with the card's key against the key
# pair in software, and the held session's RSASSA-PSS signature, in steady state.
side_by_side_sizes=(0 100 500 1000)
token_module() {  # the PKCS #11 module that SunPKCS11 loads: the one the library forwards to
  local module
  module=$(sed -n 's/^QORV_DEFAULT_PKCS11_MODULE:[A-Z]*=//p' "$build/CMakeCache.txt")
  echo "${QORV_PKCS11_MODULE:-$module}"
}
side_by_side_java() {  # token side arguments...: one side of SideBySideBench on that token
  local jars=$build/java token=$1
  shift
  SOFTHSM2_CONF=$token/softhsm2.conf QORV_LOG_FILE=/dev/null \
    java -Djava.library.path="$build/lib" \
    -cp "$jars/qorv_card.jar:$jars/qorv_provider.jar:$jars/qorv_demo.jar:$jars/qorv_bench.jar" \
    org.qorv.bench.SideBySideBench "$@"
}
side_by_side_bench() {
  local dir=$build/side-by-side module n side cold=()
  module=$(token_module)
  rm -rf "$dir"
  mkdir -p "$dir"
  printf 'side\tcerts\tstep\tms\tp25\tp75\trounds\taliases\n' > "$dir/side-by-side.tsv"
  printf 'side\tcerts\tstep\trounds\tmedian_ms\n' > "$dir/side-by-side-series.tsv"
  for n in "${side_by_side_sizes[@]}"; do
    scripts/provision-softhsm.sh "$dir/certs-$n" --rsa k2048:2048 --extra-certs "$n" > /dev/null
    cold=()
    [ "$n" -le 500 ] || cold=(cold)
    for side in provider sunpkcs11; do
      side_by_side_java "$dir/certs-$n" "$side" "$module" "$n" "$dir/side-by-side.tsv" \
        "$dir/side-by-side-series.tsv" "${cold[@]}"
    done
  done
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.pem" \
    -subj /CN=localhost -days 2 2> /dev/null
  provider_java "$dir/certs-0" /dev/null steady "$dir/certs-0" "$dir" "$dir/tls-steady.tsv" \
    "$dir/tls-steady-series.tsv"
  cp "$dir/side-by-side.tsv" "$dir/side-by-side-series.tsv" "$dir/tls-steady.tsv" \
    "$dir/tls-steady-series.tsv" "$results/"
  # This step may run alone: its own commit, date and load, beside the full run's machine.tsv.
  step_stamp > "$results/side-by-side-run.tsv"
}

# The same with an EC key: on a token of one P-256 key (p256), each side in a JVM of its own, the
# steps from the start once each, then SHA256withECDSA signatures and ECDH agreements in steady
# state; then a TLS 1.3 handshake with the card's EC key against the key pair in software, and
# the held session's SHA256withECDSA signature, in steady state.
ec_bench() {
  local dir=$build/ec module side
  module=$(token_module)
  rm -rf "$dir"
  mkdir -p "$dir"
  printf 'side\tcerts\tstep\tms\tp25\tp75\trounds\taliases\n' > "$dir/ec-side-by-side.tsv"
  printf 'side\tcerts\tstep\trounds\tmedian_ms\n' > "$dir/ec-side-by-side-series.tsv"
  scripts/provision-softhsm.sh "$dir/token" --ec p256:P-256 > /dev/null
  for side in provider sunpkcs11; do
    side_by_side_java "$dir/token" "$side" "$module" 0 "$dir/ec-side-by-side.tsv" \
      "$dir/ec-side-by-side-series.tsv" ec
  done
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.pem" \
    -subj /CN=localhost -days 2 2> /dev/null
  provider_java "$dir/token" /dev/null steady "$dir/token" "$dir" "$dir/ec-tls-steady.tsv" \
    "$dir/ec-tls-steady-series.tsv" ec
  cp "$dir/ec-side-by-side.tsv" "$dir/ec-side-by-side-series.tsv" "$dir/ec-tls-steady.tsv" \
    "$dir/ec-tls-steady-series.tsv" "$results/"
  # This step may run alone: its own commit, date and load, beside the full run's machine.tsv.
  step_stamp > "$results/ec-run.tsv"
}

# The provider on its held session against SunPKCS11 on one virtual card, each side in a JVM of
# its own, at once and at 40 ms an APDU: APDUs and ms from the start to the first signature,
# further signatures and decryptions, and the signature after the card is pulled out and put
# back.
card_side_bench() {
  local jars=$build/java tsv=$build/card-side.tsv
  printf 'side\tdelay_ms\tstep\tapdus\tms\trounds\tresult\n' > "$tsv"
  QORV_VIRTUAL_CARD=$build/tests/pcsc/qorv_virtual_card scripts/pcsc-card.sh run "$build/card" \
    bash -c 'for delay in 0 40; do
        for side in provider sunpkcs11; do
          QORV_LOG_FILE=/dev/null java -Djava.library.path="$1" -cp "$2" \
            org.qorv.bench.CardSideBench "$side" "$QORV_CARD_DIR" "$QORV_CARD_PKCS11_MODULE" \
            "$delay" "$3" "$([ "$delay" = 0 ] && echo 9 || echo 3)" || exit 1
        done
      done' \
    card "$build/lib" \
    "$jars/qorv_card.jar:$jars/qorv_provider.jar:$jars/qorv_demo.jar:$jars/qorv_bench.jar" "$tsv"
  cp "$tsv" "$results/card-side.tsv"
  step_stamp > "$results/card-side-run.tsv"
}

run_alone() {  # step target...: builds the targets, runs that step alone, then the report
  local step=$1
  shift
  configure . "$build" -DQORV_BENCH=ON
  cmake --build "$build" -j "$jobs" --target "$@"
  "$step"
  python3 bench/scripts/report.py "$results" BENCHMARKS.md
  exit 0
}
card_steps() { card_bench && card_side_bench; }
if [ "$card_only" = yes ]; then
  run_alone card_steps qorv_bench qorv_bench_jar qorv_virtual_card
fi
if [ "$side_by_side_only" = yes ]; then
  run_alone side_by_side_bench qorv-jni qorv_bench_jar
fi
if [ "$ec_only" = yes ]; then
  run_alone ec_bench qorv-jni qorv_bench_jar
fi
if [ "$constant_time_only" = yes ]; then
  run_alone constant_time_bench qorv-jni qorv_bench_jar
fi

if [ "$log_only" = yes ]; then
  build_targets
  line_costs
  python3 bench/scripts/report.py "$results" BENCHMARKS.md
  exit 0
fi

if [ "$provider_only" = yes ]; then
  run_alone provider_bench qorv-jni qorv_bench_jar
fi

started=$(date +%s)
step build build_targets
step "check and provisioning" provision
step "C++ benchmark" cpp_bench
step "log cost per line" line_costs
step "Java benchmark" java_bench
step "callgrind" instructions
step "JCA provider" provider_bench
step "constant time" constant_time_bench
step "virtual card" card_bench
step "provider against SunPKCS11 on the virtual card" card_side_bench
step "provider against SunPKCS11" side_by_side_bench
step "EC key against SunPKCS11" ec_bench
machine
cp "$build/steps.tsv" "$results/steps.tsv"
printf 'total\t%s\n' "$(( $(date +%s) - started ))" >> "$results/steps.tsv"
step report python3 bench/scripts/report.py "$results" BENCHMARKS.md
