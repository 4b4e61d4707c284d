#!/usr/bin/env bash
# The AAR's keep rules under a real shrinker. Debian's ProGuard (R8 reads the same rules)
# shrinks, optimises (five passes) and obfuscates a small app (CardApp.java) together with the
# AAR's classes.jar, keeping nothing but the app's entry point and the rules of the AAR's own
# proguard.txt; none of the Android Gradle plugin's default rules, so that each rule of the AAR
# has to hold by itself. The shrunk app then runs on the host JVM under -Xcheck:jni, with the
# host build of libqorv-jni.so (log floor INFO, as the release AAR's) against a SoftHSM2 token:
# the natives register, CardInfo fills, the provider is found by class name and through
# ServiceLoader, signs and decrypts, and the card key stays unserialisable. The run fails on a
# failed check, a JNI warning, or a debug line in the library's log.
#
# Then the same again once for each rule of proguard.txt left out: each run must fail, so that
# no rule is there for nothing and each one is shown to be needed.
#
#   shrink_test.sh AAR HOST_BUILD_DIR WORK_DIR
# HOST_BUILD_DIR is a host build configured with QORV_LOG_FLOOR=INFO (scripts/android-build.sh
# makes one); its libqorv-jni.so is built here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
aar=$1 host=$2 work=$3
jobs=${QORV_JOBS:-$(nproc)}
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
cmake --build "$host" --target qorv-jni -j "$jobs" > "$work/host.build.log" ||
  { cat "$work/host.build.log"; exit 1; }
"$root/scripts/provision-softhsm.sh" "$work/token" --rsa alice:2048 > "$work/provision.log" 2>&1 ||
  { cat "$work/provision.log"; exit 1; }
export SOFTHSM2_CONF=$work/token/softhsm2.conf

# Both JVMs with their first JIT tier only and one GC thread: each run is short, and so costs
# a third of the processor time.
quick_jvm=(-XX:TieredStopAtLevel=1 -XX:+UseSerialGC)
# Debian's proguard command, with its own stack size.
proguard=(java "${quick_jvm[@]}" -Xss300000 -jar /usr/share/java/proguard.jar)

shrink() {  # name, rules file: ProGuard over the app and classes.jar into NAME.jar
  cat > "$work/$1.pro" << RULES
-injars '$work/app.jar'
-injars '$work/aar/classes.jar'(!META-INF/MANIFEST.MF)
-outjars '$work/$1.jar'
-libraryjars '$work/java8-library.jar'
-printmapping '$work/$1.map'
-optimizationpasses 5
-keep public class org.example.cardapp.CardApp {
    public static void main(java.lang.String[]);
}
-include '$2'
RULES
  "${proguard[@]}" "@$work/$1.pro" > "$work/$1.proguard.log" 2>&1 ||
    { cat "$work/$1.proguard.log"; echo "shrink_test.sh: ProGuard failed ($1)" >&2; exit 1; }
}

run_app() {  # name: runs NAME.jar; fails on a failed check, a JNI warning or a debug line
  local output=$work/$1.out status=0
  : > "$work/$1.log"
  QORV_LOG_FILE=$work/$1.log java "${quick_jvm[@]}" -Xcheck:jni -Djava.library.path="$host/lib" \
    -cp "$work/$1.jar" org.example.cardapp.CardApp "$work/token" alice \
    org.qorv.provider.QorvProvider > "$output" 2>&1 || status=$?
  if grep -qE '^(WARNING|Warning|FATAL ERROR)' "$output"; then
    echo "a JNI warning" >> "$output"
    status=1
  fi
  # The app's refused call writes an error line: the log is read where the library writes it.
  if grep -qE '^[VD]/' "$work/$1.log" || ! grep -q '^E/' "$work/$1.log"; then
    echo "a debug line, or no error line, in the library's log (built at INFO)" >> "$output"
    status=1
  fi
  return "$status"
}

echo "-- the app shrunk with every rule of proguard.txt"
shrink all "$work/aar/proguard.txt"
if ! run_app all; then
  cat "$work/all.out"
  echo "shrink_test.sh: the shrunk app failed with every keep rule in place" >&2
  exit 1
fi
sed 's/^/   /' "$work/all.out"
echo "   the library's log: $(wc -l < "$work/all.log") lines, none below INFO"

# Rule N of a ProGuard file: the Nth line that starts with '-' and, when that line opens a
# brace, the lines up to the one that closes it.
without_rule() {  # file, N
  awk -v drop="$2" '
    /^-/ { n++ }
    n == drop && !ended { if (/\{/) open = 1; if (!open || /\}/) ended = 1; next }
    { print }' "$1"
}
rules=$(grep -c '^-' "$work/aar/proguard.txt")
echo "-- the app shrunk with each of the $rules rules left out in turn"
for n in $(seq 1 "$rules"); do
  rule=$(without_rule "$work/aar/proguard.txt" 0 | grep '^-' | sed -n "${n}p")
  without_rule "$work/aar/proguard.txt" "$n" > "$work/without-$n.txt"
  shrink "without-$n" "$work/without-$n.txt"
  if run_app "without-$n"; then
    echo "shrink_test.sh: the shrunk app passed without the rule '$rule'" >&2
    exit 1
  fi
  echo "   without '$rule': $(grep -m 1 -E '^FAILED|^a ' "$work/without-$n.out" ||
    tail -n 1 "$work/without-$n.out")"
done
echo "every keep rule is needed, and all of them together keep the app working"
