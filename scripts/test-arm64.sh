#!/usr/bin/env bash
# Cross-builds the library, both module stand-ins and the C++ tests for 64-bit ARM Linux and
# runs them under user-mode emulation (qemu-aarch64) through CTest: the unit tests against the
# token double, the end-to-end tests against an arm64 SoftHSM2, the export check, and the JNI
# smoke test in an arm64 JVM. Installs what is missing (as root).
#
#   test-arm64.sh [build folder, default build/arm64] [cmake argument...]
# The cmake arguments come last and so win: scripts/test-clang.sh names its own toolchain.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$root"
build=${1:-build/arm64}
shift || true

# libc6 and libstdc++6 for arm64 are the emulated programs' runtime; zlib1g is the JVM's.
scripts/deps.sh g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64 zlib1g:arm64 \
  libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64

# SoftHSM2's library for arm64 replaces the host's when installed (the two cannot be
# installed together), and the JVM is wanted only inside the builds: both are unpacked from
# their Debian packages into build/arm64-root, which every arm64 build of the checkout shares.
mkdir -p "$build"
build=$(cd "$build" && pwd)
arm64_root=$root/build/arm64-root
scripts/unpack-debs.sh "$arm64_root" libsofthsm2:arm64 openjdk-17-jre-headless:arm64
softhsm=$arm64_root/usr/lib/aarch64-linux-gnu/softhsm/libsofthsm2.so
java=$arm64_root/usr/lib/jvm/java-17-openjdk-arm64/bin/java

configure . "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.toolchain.cmake \
  -DQORV_DEFAULT_PKCS11_MODULE="$softhsm" -DQORV_TARGET_JAVA="$java" "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600
