#!/usr/bin/env bash
# The device branch of CMakeLists.txt, configured and built with the stand-in for the NDK's
# toolchain file (cmake/android-arm64-standin.toolchain.cmake) against stub libraries, then
# checked:
#   - the branch builds and installs libqorv-jni.so and nothing else;
#   - the library keeps the loader's rules (tests/check_elf.sh --profile device);
#   - the AAR packed from it (aar/aar.cmake) holds what an app needs
#     (tests/android/AarCheck.java), and that check fails on a lookup without a keep rule.
# Installs what is missing (as root).
#
#   test-android.sh [build folder, default build/android]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build/android}
jobs=${QORV_JOBS:-$(nproc)}
mkdir -p "$build"
build=$(cd "$build" && pwd)

# The device build's libcrypto: OpenSSL's static library for arm64, linked in.
scripts/deps.sh libssl-dev:arm64 openjdk-17-jdk-headless
scripts/arm64-libcxx.sh "$build/libcxx-arm64"
toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/android-arm64-standin.toolchain.cmake"
           -DQORV_LIBCXX_ROOT="$build/libcxx-arm64")

configure() {  # source, build folder, cmake arguments...
  local source=$1 folder=$2
  shift 2
  cmake -S "$source" -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" \
    > "$folder.configure.log" 2>&1 || { cat "$folder.configure.log"; return 1; }
}

echo "-- stub libraries (stand-in liblog.so, the maker's three libraries)"
configure tests/android/stubs "$build/stubs" "${toolchain[@]}"
cmake --build "$build/stubs" -j "$jobs"

echo "-- device branch"
rm -rf "$build/device" "$build/stage"
configure . "$build/device" "${toolchain[@]}" \
  -DQORV_STANDIN_PLATFORM_LIB_DIR="$build/stubs/platform" \
  -DQORV_VENDOR_LIB_DIR="$build/stubs/vendor" -DOPENSSL_USE_STATIC_LIBS=TRUE \
  -DCMAKE_INSTALL_PREFIX="$build/stage"
cmake --build "$build/device" -j "$jobs"
cmake --install "$build/device" > /dev/null
library=$build/stage/lib/libqorv-jni.so

only_the_library() {  # what the branch built and installed, besides libqorv-jni.so
  find "$build/device" -path "$build/device/CMakeFiles" -prune -o -type f \
    \( -name '*.so*' -o -name '*.a' -o -name '*.jar' -o -perm -u+x \) -print |
    grep -vxF "$build/device/libqorv-jni.so" || true
  grep -vxF "$library" "$build/device/install_manifest.txt" || true
}
extra=$(only_the_library)
if [ -n "$extra" ]; then
  echo "the device branch made more than libqorv-jni.so:" >&2
  echo "$extra" >&2
  exit 1
fi
echo "the device branch built and installed libqorv-jni.so only"

echo "-- ELF rules of the device build"
sysroot_libc=$(clang --target=aarch64-linux-gnu -print-file-name=libc.so.6)
# The stand-in links glibc, so the C library's names are glibc's.
tests/check_elf.sh --profile device --libc glibc \
  --search "$build/stubs/platform $build/stubs/vendor $(dirname "$(realpath "$sysroot_libc")")" \
  "$library"

echo "-- AAR"
configure . "$build/aar" -DBUILD_TESTING=OFF -DQORV_BENCH=OFF -DQORV_AAR_DEVICE_LIBRARY="$library"
cmake --build "$build/aar" --target aar -j "$jobs"
aar=$build/aar/aar/qorv-jni.aar
java tests/android/AarCheck.java "$aar" jni
# The check's own test: lookups that no rule keeps, read beside the library's sources.
if java tests/android/AarCheck.java "$aar" jni tests/android/aar_fixture > "$build/aar-fixture.log"; then
  echo "the AAR check passed lookups that no keep rule covers" >&2
  exit 1
fi
for fault in 'class org.qorv.card.Unkept, which no -keep rule keeps' \
             'no -keep rule keeps org.qorv.card.CK_VERSION.toString'; do
  grep -qF "$fault" "$build/aar-fixture.log" ||
    { echo "the AAR check missed: $fault" >&2; cat "$build/aar-fixture.log" >&2; exit 1; }
done
echo "the AAR check fails on lookups without a keep rule"
echo "AAR: $aar (unstripped library: $build/aar/aar/unstripped/arm64-v8a/libqorv-jni.so)"
