#!/usr/bin/env bash
# The AAR's keep rules under a real shrinker. Debian's ProGuard (R8 reads the same rules)
# shrinks, optimises (five passes) and obfuscates a small app (CardApp.java) together with the
# AAR's classes.jar, keeping nothing but the app's entry point and the rules of the AAR's own
# proguard.txt; none of the Android Gradle plugin's default rules, so that each rule of the AAR
# has to hold by itself. The shrunk app then runs on the host JVM under -Xcheck:jni, with the
# host build of libqorv-jni.so (log floor INFO, as the release AAR's) against a SoftHSM2 token:
# the natives register, CardInfo fills, the key listing answers, the provider is found by class
# name and through ServiceLoader, signs and decrypts, and the card key stays unserialisable. A
# run fails on a failed check, a JNI warning, or a debug line in the library's log.
#
# Then the same again once for each rule of proguard.txt left out: each run must fail on one
# of the app's checks, so that no rule is there for nothing and each one is shown to be needed.
#
# All of that runs twice: with the optimisation passes alone, and with the options that app
# builds commonly add as well (-allowaccessmodification -repackageclasses ''
# -overloadaggressively), which move the classes that no rule keeps into the root package.
#
# With --device, last, each configuration's shrunk app runs in an arm64 JVM under emulation
# with the AARs' own libraries (and the stubs they were linked against, the module's forwarding
# to an arm64 SoftHSM2): the release AAR's must work and write no debug line, the debug AAR's
# must work and write debug lines. The stand-in's libraries link glibc, so this is the AAR's
# library as built, on Linux: not bionic, not ART.
#
#   shrink_test.sh AAR HOST_BUILD_DIR WORK_DIR
#                  [--device DEBUG_AAR STUBS_DIR ARM64_ROOT]
# HOST_BUILD_DIR is a host build configured with QORV_LOG_FLOOR=INFO (scripts/android-build.sh
# makes one); its libqorv-jni.so is built here. STUBS_DIR is the build of tests/android/stubs;
# ARM64_ROOT is where the arm64 JVM and SoftHSM2 are unpacked (kept between runs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../../scripts/lib.sh"
aar=$1 host=$2 work=$3
device=()
[ "${4:-}" != --device ] || device=("$5" "$6" "$7")
"$root/scripts/deps.sh" proguard-cli
rm -rf "$work"
mkdir -p "$work/aar" "$work/app"
work=$(cd "$work" && pwd)

# The AAR's classes and rules as they ship, and the app compiled against them.
unzip -q -o "$aar" classes.jar proguard.txt -d "$work/aar"
javac --release 8 -encoding UTF-8 -Xlint:all -Werror -cp "$work/aar/classes.jar" \
  -d "$work/app" "$here/CardApp.java"
jar --create --file "$work/app.jar" -C "$work/app" .
# The JDK's own jars are class version 61, past what this ProGuard reads; Java8Library.java
# writes the Java 8 API that the classes are compiled against in a form it reads.
java "$here/Java8Library.java" "$work/java8-library.jar"

grep -q '^QORV_LOG_FLOOR:STRING=INFO$' "$host/CMakeCache.txt" ||
  { echo "shrink_test.sh: $host is not built with QORV_LOG_FLOOR=INFO" >&2; exit 1; }
quietly "$work/host.build.log" cmake --build "$host" --target qorv-jni -j "$jobs"
quietly "$work/provision.log" "$root/scripts/provision-softhsm.sh" "$work/token" --rsa alice:2048
export SOFTHSM2_CONF=$work/token/softhsm2.conf

# Every JVM with its first JIT tier only and one GC thread: each run is short, and so costs a
# third of the processor time.
quick_jvm=(-XX:TieredStopAtLevel=1 -XX:+UseSerialGC)
# Debian's proguard command, with its own stack size.
proguard=(java "${quick_jvm[@]}" -Xss300000 -jar /usr/share/java/proguard.jar)

# The shrinker's options of each configuration, as lines of its configuration file.
declare -A configurations=(
  [passes]="-optimizationpasses 5"
  [moved]="-optimizationpasses 5
-allowaccessmodification
-repackageclasses ''
-overloadaggressively"
)
configuration_names=(passes moved)

shrink() {  # name, rules file, configuration: ProGuard over the app and classes.jar into NAME.jar
  cat > "$work/$1.pro" << RULES
-injars '$work/app.jar'
-injars '$work/aar/classes.jar'(!META-INF/MANIFEST.MF)
-outjars '$work/$1.jar'
-libraryjars '$work/java8-library.jar'
-printmapping '$work/$1.map'
${configurations[$3]}
-keep public class org.example.cardapp.CardApp {
    public static void main(java.lang.String[]);
}
-include '$2'
RULES
  "${proguard[@]}" "@$work/$1.pro" > "$work/$1.proguard.log" 2>&1 ||
    { cat "$work/$1.proguard.log"; echo "shrink_test.sh: ProGuard failed ($1)" >&2; exit 1; }
}

# Runs a shrunk jar and fails on a failed check, a JNI warning, or a log that does not fit the
# library's floor: at INFO no debug line, at VERBOSE debug lines; and in both the error line of
# the app's refused call, so that the log is known to be read where the library writes it.
run_app() {  # run name, jar, log floor, library folder, java launcher...
  local jar=$2 floor=$3 libraries=$4 output=$work/$1.out log=$work/$1.log status=0
  shift 4
  : > "$log"
  QORV_LOG_FILE=$log LD_LIBRARY_PATH=$libraries "$@" "${quick_jvm[@]}" -Xcheck:jni \
    -Djava.library.path="$libraries" -cp "$jar" org.example.cardapp.CardApp "$work/token" alice \
    org.qorv.provider.QorvProvider > "$output" 2>&1 || status=$?
  if grep -qE '^(WARNING|Warning|FATAL ERROR)' "$output"; then
    echo "a JNI warning" >> "$output"
    status=1
  fi
  if ! grep -q '^E/' "$log"; then
    echo "no error line in the library's log" >> "$output"
    status=1
  elif [ "$floor" = INFO ] && grep -qE '^[VD]/' "$log"; then
    echo "a debug line in the log of a library built at INFO" >> "$output"
    status=1
  elif [ "$floor" = VERBOSE ] && ! grep -q '^D/' "$log"; then
    echo "no debug line in the log of a library that keeps every line" >> "$output"
    status=1
  fi
  return "$status"
}
host_run() {  # name: NAME.jar on the host JVM with the host library
  run_app "$1" "$work/$1.jar" INFO "$host/lib" java
}

# Rule N of a ProGuard file: the Nth line that starts with '-' and, when that line opens a
# brace, the lines up to the one that closes it.
without_rule() {  # file, N
  awk -v drop="$2" '
    /^-/ { n++ }
    n == drop && !ended { if (/\{/) open = 1; if (!open || /\}/) ended = 1; next }
    { print }' "$1"
}
rules=$(grep -c '^-' "$work/aar/proguard.txt")

for configuration in "${configuration_names[@]}"; do
  options=$(paste -sd ' ' <<< "${configurations[$configuration]}")
  echo "-- $configuration ($options): the app shrunk with every rule of proguard.txt"
  shrink "$configuration-all" "$work/aar/proguard.txt" "$configuration"
  if ! host_run "$configuration-all"; then
    cat "$work/$configuration-all.out"
    echo "shrink_test.sh: the shrunk app failed with every keep rule in place ($options)" >&2
    exit 1
  fi
  sed 's/^/   /' "$work/$configuration-all.out"
  echo "   the library's log: $(wc -l < "$work/$configuration-all.log") lines, none below INFO"

  echo "-- $configuration: the app shrunk with each of the $rules rules left out in turn"
  for n in $(seq 1 "$rules"); do
    rule=$(grep '^-' "$work/aar/proguard.txt" | sed -n "${n}p")
    name=$configuration-without-$n
    without_rule "$work/aar/proguard.txt" "$n" > "$work/$name.txt"
    shrink "$name" "$work/$name.txt" "$configuration"
    if host_run "$name"; then
      echo "shrink_test.sh: the shrunk app passed without the rule '$rule' ($options)" >&2
      exit 1
    fi
    # A check of the app must fail, not only a line of its output that happens to match.
    if ! grep -q '^FAILED ' "$work/$name.out"; then
      cat "$work/$name.out"
      echo "shrink_test.sh: without the rule '$rule' no check of the app failed ($options)" >&2
      exit 1
    fi
    echo "   without '$rule': $(grep -m 1 '^FAILED ' "$work/$name.out")"
  done
  echo "every keep rule is needed, and all of them together keep the app working ($options)"
done

[ ${#device[@]} -gt 0 ] || exit 0
debug_aar=${device[0]} stubs=${device[1]} arm64_root=${device[2]}
echo "-- the shrunk app in an arm64 JVM (emulated) with each AAR's own library"
"$root/scripts/deps.sh" qemu-user libc6:arm64 libstdc++6:arm64 zlib1g:arm64
"$root/scripts/unpack-debs.sh" "$arm64_root" libsofthsm2:arm64 openjdk-17-jre-headless:arm64
arm64_java=$arm64_root/usr/lib/jvm/java-17-openjdk-arm64/bin/java
export QORV_PKCS11_MODULE=$arm64_root/usr/lib/aarch64-linux-gnu/softhsm/libsofthsm2.so
device_run() {  # name, jar, AAR, log floor of its library
  local libraries=$work/$1-lib
  mkdir -p "$libraries"
  unzip -p "$3" jni/arm64-v8a/libqorv-jni.so > "$libraries/libqorv-jni.so"
  cp "$stubs/platform/liblog.so" "$stubs"/vendor/*.so "$libraries/"
  if ! run_app "$1" "$2" "$4" "$libraries" qemu-aarch64 "$arm64_java"; then
    cat "$work/$1.out"
    echo "shrink_test.sh: the shrunk app $(basename "$2") failed with the library of $3" >&2
    exit 1
  fi
  echo "   $(basename "$2") with $(basename "$3"): $(grep -c '^ok ' "$work/$1.out") checks" \
    "passed; the library's log: $(wc -l < "$work/$1.log") lines," \
    "$(grep -cE '^[VD]/' "$work/$1.log" || true) of them debug"
}
for configuration in "${configuration_names[@]}"; do
  device_run "$configuration-device-release" "$work/$configuration-all.jar" "$aar" INFO
  device_run "$configuration-device-debug" "$work/$configuration-all.jar" "$debug_aar" VERBOSE
done
