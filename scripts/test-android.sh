#!/usr/bin/env bash
# The android stage. First the device route itself, scripts/android-build.sh --standin: the
# command an NDK build runs, with the stand-in for the NDK's toolchain file
# (cmake/android-arm64-standin.toolchain.cmake) in place of the NDK's, Android's own jni.h and
# android/log.h, and stub libraries. It builds the release (log floor INFO) and debug libraries
# and checks that the branch builds libqorv-jni.so only, against the platform's headers only,
# that each library keeps the loader's rules (tests/check_elf.sh --profile device), and packs
# and checks the AARs (tests/android/AarCheck.java, tests/log_floor/debug_texts.sh). Then:
#   - the AAR check fails on names that no keep rule keeps (its own test);
#   - the release AAR's keep rules under ProGuard, with the optimisation passes alone and with
#     -allowaccessmodification -repackageclasses '' -overloadaggressively too: a small app
#     shrunk with them runs under -Xcheck:jni against SoftHSM2, and fails one of its checks
#     with any one rule left out; then the shrunk app runs in an arm64 JVM under emulation with
#     each AAR's own library, the release one writing no debug line
#     (tests/android/shrink/shrink_test.sh).
# Installs what is missing (as root).
#
#   test-android.sh [build folder, default build/android]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$root"
build=${1:-build/android}

scripts/android-build.sh --standin --out "$build"
build=$(cd "$build" && pwd)
aar=$build/standin-test-artefacts-NOT-FOR-DEVICES/qorv-jni-standin-glibc-TEST-ONLY.aar

echo "-- the AAR check's own test"
# Rows that no rule keeps, or that classes.jar does not declare, read beside the library's table.
if java tests/android/AarCheck.java "$aar" jni/host_names.h tests/android/aar_fixture/unkept_names.h \
  > "$build/aar-fixture.log"; then
  echo "the AAR check passed names that no keep rule covers" >&2
  exit 1
fi
for fault in 'class org.qorv.card.Unkept, which no -keep rule keeps' \
             'class org.qorv.card.Unkept, which classes.jar lacks' \
             'no -keep rule keeps org.qorv.card.CK_VERSION.toString' \
             'Card.verifyPIN (Ljava/lang/String;)I, which org.qorv.card.Card does not declare' \
             'a row of QORV_CARD_INFO_METHODS is not method'; do
  grep -qF "$fault" "$build/aar-fixture.log" ||
    { echo "the AAR check missed: $fault" >&2; cat "$build/aar-fixture.log" >&2; exit 1; }
done
echo "the AAR check fails on names without a keep rule, undeclared, or not in the table's form"

echo "-- keep rules under ProGuard"
tests/android/shrink/shrink_test.sh "$aar" "$build/host" "$build/shrink" \
  --device "${aar%.aar}-debug-logs-DO-NOT-SHIP.aar" "$build/stubs" "$root/build/arm64-root"
