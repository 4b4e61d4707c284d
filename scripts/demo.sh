#!/usr/bin/env bash
# Shows what libqorv-jni's Card does on a token: by default on a SoftHSM2 demo token that the
# first run makes in build/demo-state, or on a token of your own.
#
#   scripts/demo.sh [--module PKCS11_MODULE] [--pin-file FILE] [--alias LABEL] [--verbose]
#
#   --module    the PKCS #11 module of your token (default: SoftHSM2 with the demo token)
#   --pin-file  a file whose first line is the token's user PIN, or - for standard input;
#               without it the demo token's own PIN is used, or for --module it is asked for
#   --alias     the certificate label to show and to decrypt and sign with
#               (default: every certificate shown, the first label used)
#   --verbose   shows the library's log after each step
#
# It builds what it runs in build/demo, a folder of its own, or in the build folder that
# QORV_DEMO_BUILD names (the virtual card's test runs it on the build it belongs to).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$root"

# The usage is this script's leading comment block.
usage() { awk 'NR > 1 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"; }
module="" pin_file="" options=()
while [ $# -gt 0 ]; do
  case $1 in
    --module) module=${2:?--module needs a path}; shift 2 ;;
    --pin-file) pin_file=${2:?--pin-file needs a file}; shift 2 ;;
    --alias) options+=(--alias "${2:?--alias needs a label}"); shift 2 ;;
    --verbose) options+=(--verbose); shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

scripts/deps.sh
build=${QORV_DEMO_BUILD:-build/demo} state=$root/build/demo-state
mkdir -p "$state"
echo "Building libqorv-jni and the demo in $build" >&2
# Neither the tests nor the benchmarks: the demo needs only the library and its jars.
[ -f "$build/CMakeCache.txt" ] || configure . "$build" -DBUILD_TESTING=OFF -DQORV_BENCH=OFF
quietly "$state/build.log" cmake --build "$build" -j "$jobs" \
  --target qorv-jni qorv_card qorv_provider qorv_demo
build=$(cd "$build" && pwd)

if [ -z "$module" ]; then
  token=$state/token
  if [ ! -s "$state/pin" ]; then
    echo "First run: provisioning the SoftHSM2 demo token in $token" >&2
    rm -rf "$token"
    # A PIN of its own for every demo token, kept beside it for later runs.
    pin=$(printf '%08d' "$(($(od -An -N4 -tu4 /dev/urandom) % 100000000))")
    scripts/provision-softhsm.sh "$token" --pin "$pin" --token-label "QORV DEMO" \
      --rsa alice:2048 --rsa bob:3072 > /dev/null
    (umask 077 && printf '%s\n' "$pin" > "$state/pin")
  fi
  export SOFTHSM2_CONF=$token/softhsm2.conf
  unset QORV_PKCS11_MODULE
  [ -n "$pin_file" ] || pin_file=$state/pin
else
  export QORV_PKCS11_MODULE=$module
fi

pin=""
if [ "$pin_file" = - ]; then
  IFS= read -r pin || true
elif [ -n "$pin_file" ]; then
  IFS= read -r pin < "$pin_file" || true
elif [ -t 0 ]; then
  IFS= read -rs -p "User PIN of the token: " pin || true
  echo >&2
else
  echo "demo.sh: no terminal to ask for the PIN: give --pin-file" >&2
  exit 2
fi

# The TLS step's loopback server has a key of its own, made once with a password of its own.
tls_store=$state/tls-server.p12 tls_password=$state/tls-server.password
if [ ! -s "$tls_store" ] || [ ! -s "$tls_password" ]; then
  rm -f "$tls_store"
  (umask 077 && od -An -N18 -tx1 /dev/urandom | tr -d ' \n' > "$tls_password")
  TLS_SERVER_PASSWORD=$(cat "$tls_password") keytool -genkeypair -alias server -keyalg EC \
    -groupname secp256r1 -dname CN=localhost -validity 3650 -storetype PKCS12 \
    -keystore "$tls_store" -storepass:env TLS_SERVER_PASSWORD > "$state/keytool.log" 2>&1 ||
    { cat "$state/keytool.log"; exit 1; }
fi
options+=(--tls-server-store "$tls_store" --tls-server-password-file "$tls_password")

export QORV_LOG_FILE=$state/qorv.log
: > "$QORV_LOG_FILE"
# The PIN goes to the demo on a pipe, never on a command line.
printf '%s\n' "$pin" | java -Djava.library.path="$build/lib" \
  -cp "$build/java/qorv_card.jar:$build/java/qorv_provider.jar:$build/java/qorv_demo.jar" \
  org.qorv.demo.CardDemo \
  "${options[@]+"${options[@]}"}"
