#!/usr/bin/env bash
# Builds libqorv-jni.so for Android (arm64-v8a, API level 26, libc++ linked in) and packs the
# AARs around it, in one command:
#
#   scripts/android-build.sh --ndk NDK --vendor DIR --openssl-include DIR --openssl-crypto FILE
#                            [--out DIR]
#   scripts/android-build.sh --standin [--out DIR]
#
# --ndk NDK           the NDK's own toolchain file, NDK/build/cmake/android.toolchain.cmake,
#                     with ANDROID_ABI=arm64-v8a, ANDROID_PLATFORM=android-26 and
#                     ANDROID_STL=c++_static
# --vendor DIR        the maker's three prebuilt arm64 libraries (libqorv_pkcs11_mx.so, ...)
# --openssl-include DIR, --openssl-crypto FILE
#                     OpenSSL built for Android arm64: its headers and its static libcrypto.a
# --standin           CI's route on a machine without an NDK: the stand-in toolchain file
#                     (cmake/android-arm64-standin.toolchain.cmake) with Android's own jni.h and
#                     android/log.h from Debian, stubs of the maker's libraries and of liblog,
#                     and Debian's arm64 libcrypto.a. Installs what is missing (as root). Its
#                     library links glibc, not bionic: it does not load on a phone, and its AARs
#                     are named and placed as the test artefacts they are.
# --out DIR           the build folder (default build/android-ndk, or build/android with
#                     --standin)
#
# The device branch of CMakeLists.txt is built twice, with the same toolchain file and flags:
# the release library with its log floor at INFO (no debug line, none of their texts) and a
# debug library with every line. For each, the script fails unless
#   - the branch built and installed libqorv-jni.so and nothing else;
#   - the compiler read jni.h and android/log.h from the platform's headers (the NDK's sysroot,
#     or Debian's Android headers with --standin), never the JDK's or the host stand-in's;
#   - the library keeps the loader's rules (tests/check_elf.sh --profile device);
# then it packs the AARs and fails unless each holds what an app needs (tests/android/
# AarCheck.java, against the names in jni/host_names.h) and its library has the floor it is
# named for (tests/log_floor/debug_texts.sh, as the floor stage checks it), with VERSION the
# project's version:
#   OUT/qorv-jni-VERSION.aar                          release, log floor INFO: the one to ship
#   OUT/qorv-jni-VERSION-debug-logs-DO-NOT-SHIP.aar   every log line, for development only
#   OUT/maven/                the release AAR as org.qorv:qorv-jni:VERSION in a Maven layout
# With --standin all are in OUT/standin-test-artefacts-NOT-FOR-DEVICES/, VERSION ends in
# -standin-glibc-TEST-ONLY, and each AAR holds STANDIN-GLIBC-TEST-ONLY.txt; the AAR check
# refuses a library that links glibc in any other AAR. Packing needs the host's JDK 17 and
# OpenSSL headers (a host configure builds classes.jar) besides CMake 3.24.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$root"

usage() {
  awk 'NR > 1 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"
}
fail() {
  echo "android-build.sh: $*" >&2
  exit 1
}

route="" ndk="" vendor="" openssl_include="" openssl_crypto="" out=""
while [ $# -gt 0 ]; do
  case $1 in
    --ndk) route=ndk ndk=$2; shift 2 ;;
    --standin) route=standin; shift ;;
    --vendor) vendor=$2; shift 2 ;;
    --openssl-include) openssl_include=$2; shift 2 ;;
    --openssl-crypto) openssl_crypto=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[ -n "$route" ] || { usage >&2; exit 2; }

# headers_read below reads the compiler's dependency files, which Make keeps and Ninja does not.
makefiles=(-G "Unix Makefiles")

# ---- the route: toolchain, libraries, and where the platform's headers and libraries lie

if [ "$route" = ndk ]; then
  if [ -z "$vendor" ] || [ -z "$openssl_include" ] || [ -z "$openssl_crypto" ]; then
    fail "--ndk needs --vendor, --openssl-include and --openssl-crypto"
  fi
  ndk=$(cd "$ndk" && pwd)
  [ -f "$ndk/build/cmake/android.toolchain.cmake" ] ||
    fail "$ndk has no build/cmake/android.toolchain.cmake: not an NDK"
  vendor=$(cd "$vendor" && pwd)
  out=${out:-build/android-ndk}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  prebuilt=$(find "$ndk/toolchains/llvm/prebuilt" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  sysroot=$prebuilt/sysroot
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$ndk/build/cmake/android.toolchain.cmake"
             -DANDROID_ABI=arm64-v8a -DANDROID_PLATFORM=android-26 -DANDROID_STL=c++_static
             -DQORV_VENDOR_LIB_DIR="$vendor" -DOPENSSL_INCLUDE_DIR="$openssl_include"
             -DOPENSSL_CRYPTO_LIBRARY="$openssl_crypto")
  platform_jni_h=$sysroot/usr/include/jni.h
  platform_log_h=$sysroot/usr/include/android/log.h
  elf_rules=(--libc bionic --search "$vendor $sysroot/usr/lib/aarch64-linux-android/26")
  export READELF=$prebuilt/bin/llvm-readelf NM=$prebuilt/bin/llvm-nm
  aar_tools=(-DQORV_AAR_STRIP="$prebuilt/bin/llvm-strip" -DQORV_AAR_STANDIN=OFF)
  aar_dir=$out aar_check=()
else
  out=${out:-build/android}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  # libcrypto: OpenSSL's static library for arm64, linked in. Android's own headers: jni.h from
  # libnativehelper, in the nativehelper folder of Debian's Android include tree, and
  # android/log.h from liblog.
  scripts/deps.sh libssl-dev:arm64 openjdk-17-jdk-headless android-libnativehelper-dev \
    android-liblog-dev
  scripts/arm64-libcxx.sh "$root/build/libcxx-arm64"
  platform_jni_h=$(dpkg -L android-libnativehelper-dev | grep '/nativehelper/jni\.h$')
  platform_log_h=$(dpkg -L android-liblog-dev | grep '/android/log\.h$')
  android_includes="$(dirname "$platform_jni_h");$(dirname "$(dirname "$platform_log_h")")"
  standin=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/android-arm64-standin.toolchain.cmake"
           -DQORV_LIBCXX_ROOT="$root/build/libcxx-arm64" -DQORV_STANDIN_ANDROID_INCLUDE_DIRS="$android_includes")
  echo "-- stub libraries (stand-in liblog.so, the maker's three libraries)"
  configure tests/android/stubs "$out/stubs" "${makefiles[@]}" "${standin[@]}"
  quietly "$out/stubs.build.log" cmake --build "$out/stubs" -j "$jobs"
  vendor=$out/stubs/vendor
  toolchain=("${standin[@]}" -DQORV_STANDIN_PLATFORM_LIB_DIR="$out/stubs/platform"
             -DQORV_VENDOR_LIB_DIR="$vendor" -DOPENSSL_USE_STATIC_LIBS=TRUE)
  # The stand-in links glibc, so the C library's names are glibc's.
  glibc=$(dirname "$(realpath "$(clang --target=aarch64-linux-gnu -print-file-name=libc.so.6)")")
  elf_rules=(--libc glibc --search "$out/stubs/platform $vendor $glibc")
  aar_tools=(-DQORV_AAR_STANDIN=ON)
  aar_dir=$out/standin-test-artefacts-NOT-FOR-DEVICES aar_check=(--standin)
fi

# ---- the device builds

# What a device build made besides libqorv-jni.so: files it built, then files it installed.
only_the_library() {  # build folder, installed library
  local build=$1 library=$2
  find "$build" -path "$build/CMakeFiles" -prune -o -type f \
    \( -name '*.so*' -o -name '*.a' -o -name '*.jar' -o -perm -u+x \) -print |
    grep -vxF "$build/libqorv-jni.so" || true
  grep -vxF "$library" "$build/install_manifest.txt" || true
}

# The files of a name that the library's sources read, from the compiler's dependency files.
# shellcheck disable=SC1003  # the backslash is one character of the set
headers_read() {  # build folder, pattern of the name
  find "$1"/CMakeFiles/qorv_layer_{base,engine,card,jni}.dir -name '*.o.d' -exec cat {} + | tr -s '[:space:]\\' '\n' |
    grep -E "$2" | xargs -r realpath | sort -u
}

# Fails unless every jni.h and android/log.h that the compiler read is the platform's.
platform_headers_only() {  # build folder
  local read_jni read_log
  read_jni=$(headers_read "$1" '(^|/)jni\.h$')
  read_log=$(headers_read "$1" '(^|/)android/log\.h$')
  [ "$read_jni" = "$(realpath "$platform_jni_h")" ] ||
    fail "$1 compiled against jni.h other than $platform_jni_h: ${read_jni:-none}"
  [ "$read_log" = "$(realpath "$platform_log_h")" ] ||
    fail "$1 compiled against android/log.h other than $platform_log_h: ${read_log:-none}"
  echo "compiled against the platform's $platform_jni_h and $platform_log_h only"
}

device_build() {  # name, log floor: builds and checks OUT/device-NAME
  local build=$out/device-$1 stage=$out/stage-$1 extra
  echo "-- device branch, $1 (log floor $2)"
  rm -rf "$build" "$stage"
  configure . "$build" "${makefiles[@]}" "${toolchain[@]}" -DQORV_LOG_FLOOR="$2" \
    -DCMAKE_INSTALL_PREFIX="$stage"
  quietly "$build.build.log" cmake --build "$build" -j "$jobs"
  cmake --install "$build" > /dev/null
  extra=$(only_the_library "$build" "$stage/lib/libqorv-jni.so")
  [ -z "$extra" ] || fail "the device branch made more than libqorv-jni.so:"$'\n'"$extra"
  echo "the device branch built and installed libqorv-jni.so only"
  platform_headers_only "$build"
  tests/check_elf.sh --profile device "${elf_rules[@]}" "$stage/lib/libqorv-jni.so"
}
device_build release INFO
device_build debug VERBOSE

# ---- the AARs

echo "-- AARs"
configure . "$out/host" "${makefiles[@]}" -DBUILD_TESTING=OFF -DQORV_BENCH=OFF -DQORV_LOG_FLOOR=INFO \
  "${aar_tools[@]}" -DQORV_AAR_NAME=qorv-jni -DQORV_AAR_OUTPUT_DIR="$aar_dir" \
  -DQORV_AAR_DEVICE_LIBRARY="$out/stage-release/lib/libqorv-jni.so" \
  -DQORV_AAR_DEBUG_DEVICE_LIBRARY="$out/stage-debug/lib/libqorv-jni.so"
quietly "$out/host.build.log" cmake --build "$out/host" --target aar -j "$jobs"
version=$(sed -n 's/^QORV_AAR_VERSION:INTERNAL=//p' "$out/host/CMakeCache.txt")
aar_base=qorv-jni-$version

check_aar() {  # AAR, log floor its library must have
  local library
  java tests/android/AarCheck.java "${aar_check[@]}" "$1" jni/host_names.h
  library=$(mktemp)
  unzip -p "$1" jni/arm64-v8a/libqorv-jni.so > "$library"
  tests/log_floor/debug_texts.sh "$library" "$2" || { rm -f "$library"; fail "$1: wrong log floor"; }
  rm -f "$library"
}
check_aar "$aar_dir/$aar_base.aar" INFO
check_aar "$aar_dir/$aar_base-debug-logs-DO-NOT-SHIP.aar" VERBOSE
echo "release AAR (log floor INFO): $aar_dir/$aar_base.aar"
echo "the same in a Maven repository, as org.qorv:qorv-jni:$version: $aar_dir/maven"
echo "debug AAR (every log line, not for release): $aar_dir/$aar_base-debug-logs-DO-NOT-SHIP.aar"
echo "unstripped libraries, for symbolising crashes: $aar_dir/unstripped/"
[ "$route" = ndk ] || echo "(stand-in build: glibc, not bionic; TEST ARTEFACTS, NOT FOR DEVICES)"
