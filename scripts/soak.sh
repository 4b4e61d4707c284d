#!/usr/bin/env bash
# The soak: mixed calls of Card from one JVM against a fresh SoftHSM2 token, with the JVM's
# resident memory and open file descriptors printed every interval. Not a test (the suite runs
# a short version); it prints figures and fails only if a call gave a wrong result.
#
#   soak.sh [calls [interval]]      10000 and 1000 by default; builds build/plain first
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$root"
build=build/plain

configure . "$build"
cmake --build "$build" -j "$jobs" --target qorv-jni qorv_card qorv_jvm_support qorv_soak > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scripts/provision-softhsm.sh "$work/token" --rsa alice:2048 > /dev/null
export SOFTHSM2_CONF=$work/token/softhsm2.conf QORV_TOKEN_DIR=$work/token
QORV_TOKEN_PIN_HEX=$(od -An -v -tx1 < "$work/token/user-pin" | tr -d ' \n')
export QORV_TOKEN_PIN_HEX
export QORV_LOG_FILE=/dev/null  # some hundred lines a call

jars=$build/tests/jvm/qorv_soak.jar:$build/java/qorv_card.jar:$build/tests/jvm_support/qorv_jvm_support.jar
java -Djava.library.path="$build/lib" -cp "$jars" org.qorv.test.Soak "$@"
