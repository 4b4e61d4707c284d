#!/usr/bin/env bash
# The android stage. First the device route itself, scripts/android-build.sh --standin: the
# command an NDK build runs, with the stand-in for the NDK's toolchain file
# (cmake/android-arm64-standin.toolchain.cmake) in place of the NDK's, Android's own jni.h and
# android/log.h, and stub libraries. It builds the release (log floor INFO) and debug libraries
# and checks that the branch builds libqorv-jni.so only, against the platform's headers only,
# that each library keeps the loader's rules (tests/check_elf.sh --profile device), and packs
# and checks the AARs (tests/android/AarCheck.java, tests/log_floor/debug_texts.sh). Then:
#   - the release library holds libcrypto's big-number code and nothing more of it;
#   - the AAR check fails on names that no keep rule keeps (its own test), and refuses the
#     stand-in's AAR as a release, renamed or with its mark taken out;
#   - Maven's resolver (Debian's maven) resolves the published org.qorv:qorv-jni from the
#     build's file repository, and refuses it with a checksum or the POM's packaging spoilt;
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
artefacts=$build/standin-test-artefacts-NOT-FOR-DEVICES
version=$(sed -n 's/^QORV_AAR_VERSION:INTERNAL=//p' "$build/host/CMakeCache.txt")
aar=$artefacts/qorv-jni-$version.aar
work=$build/aar-faults
rm -rf "$work"
mkdir -p "$work"

echo "-- libcrypto in the release library: the big-number code and nothing more"
# The library calls BN_bin2bn, BN_num_bits and BN_free; libcrypto's initialisation, its error
# queue and everything they bring in (EVP, configuration, providers, BIO, ASN.1, ...) stay out.
release_library=$build/stage-release/lib/libqorv-jni.so
defined=$(nm --defined-only "$release_library" | awk '{ print $3 }')
outside='OPENSSL_init_crypto|ossl_err_get_state_int|ERR_get_error'
outside+='|(EVP|OSSL_PROVIDER|CONF|ENGINE|BIO|ASN1|X509)_.*'
beyond=$(grep -E "^($outside)\$" <<< "$defined" || true)
if [ -n "$beyond" ]; then
  echo "the release library carries more of libcrypto than its big-number code:" \
    "$(head -n 5 <<< "$beyond" | tr '\n' ' ')..." >&2
  exit 1
fi
for call in BN_bin2bn BN_num_bits BN_free; do
  grep -qx "$call" <<< "$defined" || { echo "the release library lacks $call" >&2; exit 1; }
done
echo "the release library holds libcrypto's big-number code alone;" \
  "$(unzip -Zl "$aar" jni/arm64-v8a/libqorv-jni.so | awk '{ print $4 }') bytes in the AAR"

echo "-- the AAR check's own test"
# Rows that no rule keeps, or that classes.jar does not declare, read beside the library's table.
if java tests/android/AarCheck.java --standin "$aar" jni/host_names.h \
  tests/android/aar_fixture/unkept_names.h > "$build/aar-fixture.log"; then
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

# A copy of the stand-in's AAR as FILE, without the entries named after it.
standin_copy() {  # file, entries to leave out...
  python3 - "$aar" "$@" << 'EOF'
import sys, zipfile
source, target, dropped = sys.argv[1], sys.argv[2], set(sys.argv[3:])
with zipfile.ZipFile(source) as given, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as copy:
    for entry in given.infolist():
        if entry.filename not in dropped:
            copy.writestr(entry, given.read(entry))
EOF
}
mark=STANDIN-GLIBC-TEST-ONLY.txt
glibc_fault="needs libc.so.6, a library of glibc"
# Each row: what the copy is, the check's options, the copy's name, entries left out, and the
# faults the check must name (|-separated).
while IFS=';' read -r what options name dropped faults; do
  read -ra dropped <<< "$dropped"
  read -ra options <<< "$options"
  standin_copy "$work/$name" "${dropped[@]}"
  if java tests/android/AarCheck.java "${options[@]}" "$work/$name" jni/host_names.h \
    > "$work/$name.log"; then
    echo "the AAR check passed $what" >&2
    exit 1
  fi
  IFS='|' read -ra faults <<< "$faults"
  for fault in "${faults[@]}"; do
    grep -qF "$fault" "$work/$name.log" ||
      { echo "the AAR check missed, for $what: $fault" >&2; cat "$work/$name.log" >&2; exit 1; }
  done
done << ROWS
the stand-in renamed as a release;;qorv-jni-${version%%-*}.aar;;$glibc_fault|holds $mark: it is the stand-in's|does not carry the manifest's version
the stand-in with its mark taken out, as a release;;qorv-jni-$version.aar;$mark;$glibc_fault
the stand-in without its mark, as a stand-in;--standin;qorv-jni-$version.aar;$mark;lacks $mark, which marks a stand-in AAR
ROWS
echo "the AAR check refuses the stand-in's AAR as a release, renamed or unmarked, and a stand-in without its mark"

echo "-- the Maven repository, resolved by Maven's resolver"
scripts/deps.sh maven
resolve() {  # repository, log: resolves org.qorv:qorv-jni:VERSION from it
  rm -rf "$work/local-repository"
  java -cp '/usr/share/maven/lib/*' tests/android/MavenResolve.java "$1" \
    "org.qorv:qorv-jni:$version" "$aar" "$work/local-repository" > "$2" 2>&1
}
resolve "$artefacts/maven" "$work/resolve.log" || { cat "$work/resolve.log" >&2; exit 1; }
cat "$work/resolve.log"
published=org/qorv/qorv-jni/$version/qorv-jni-$version
# Each row: the file of the published version spoilt, the sed program that spoils it, and what
# the resolution must then say.
while IFS=';' read -r file spoil fault; do
  rm -rf "$work/repository"
  cp -r "$artefacts/maven" "$work/repository"
  sed -i "$spoil" "$work/repository/$published.$file"
  # A spoilt POM or AAR gets checksums that match it, so that only what it says can fail it.
  case $file in
    *.md5 | *.sha*) ;;
    *) for sum in md5 sha1 sha256 sha512; do
         "${sum}sum" "$work/repository/$published.$file" | cut -d ' ' -f 1 | tr -d '\n' \
           > "$work/repository/$published.$file.$sum"
       done ;;
  esac
  if resolve "$work/repository" "$work/spoilt.log"; then
    echo "the published AAR resolved with $file spoilt ($spoil)" >&2
    exit 1
  fi
  grep -qF "$fault" "$work/spoilt.log" ||
    { echo "the resolution with $file spoilt did not say: $fault" >&2; cat "$work/spoilt.log" >&2
      exit 1; }
done << ROWS
aar.sha1;s/^./x/;Checksum validation failed
pom;s|<packaging>aar</packaging>|<packaging>jar</packaging>|;does not say <packaging>aar</packaging>
ROWS
echo "the resolution fails on a wrong checksum and on a POM without packaging aar"

echo "-- keep rules under ProGuard"
tests/android/shrink/shrink_test.sh "$aar" "$build/host" "$build/shrink" \
  --device "${aar%.aar}-debug-logs-DO-NOT-SHIP.aar" "$build/stubs" "$root/build/arm64-root"
