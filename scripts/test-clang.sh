#!/usr/bin/env bash
# The suite built with clang and LLVM's libc++, the compiler and C++ library of the NDK:
#   host   on this machine, the JVM tests included. The JVM, built against libstdc++, has it
#          loaded first, so the library's few references to the C++ runtime that both define
#          (the personality routine, nothrow new[] and its delete[]) bind to libstdc++: both
#          follow the same C++ ABI, each pair binds to one library, and no C++ object or
#          exception crosses between the library and the JVM. On the device libc++ is linked
#          in and nothing binds out (tests/check_elf.sh, rule 8);
#   arm64  cross-built with clang --target=aarch64-linux-gnu and Debian's arm64 libc++, run
#          under emulation by scripts/test-arm64.sh with the arm64 SoftHSM2 and JVM.
# Debian's GoogleTest is built against libstdc++, so each build first builds GoogleTest from
# Debian's sources with the same compiler and C++ library. Installs what is missing (as root).
#
#   test-clang.sh host|arm64 [build folder, default build/clang-host or build/clang-arm64]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$root"
target=${1:?usage: test-clang.sh host|arm64 [build folder]}
build=${2:-build/clang-$target}
mkdir -p "$build"
build=$(cd "$build" && pwd)

build_googletest() {  # cmake arguments that choose the compiler and C++ library...
  configure /usr/src/googletest "$build/googletest" -DCMAKE_INSTALL_PREFIX="$build/googletest-prefix" \
    "$@"
  quietly "$build/googletest.build.log" cmake --build "$build/googletest" -j "$jobs"
  cmake --install "$build/googletest" > /dev/null
}

# The benchmarks' library is built against libstdc++ too; they are measured in the GCC build.
common=(-DCMAKE_PREFIX_PATH="$build/googletest-prefix" -DQORV_BENCH=OFF)

case $target in
  host)
    scripts/deps.sh clang lld libc++-dev libc++abi-dev googletest
    # lld, the NDK's linker, as in the arm64 builds.
    link="-fuse-ld=lld -stdlib=libc++ -Qunused-arguments"
    libcxx=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++
            -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link")
    build_googletest "${libcxx[@]}"
    configure . "$build/suite" "${libcxx[@]}" "${common[@]}"
    cmake --build "$build/suite" -j "$jobs"
    ctest --test-dir "$build/suite" -j "$jobs" --output-on-failure --timeout 600
    ;;
  arm64)
    # The checkout's one unpacked libc++ for arm64, which the android stage uses too.
    scripts/arm64-libcxx.sh "$root/build/libcxx-arm64"
    scripts/deps.sh googletest
    libcxx=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu-clang.toolchain.cmake"
            -DQORV_LIBCXX_ROOT="$root/build/libcxx-arm64")
    build_googletest "${libcxx[@]}"
    scripts/test-arm64.sh "$build/suite" "${libcxx[@]}" "${common[@]}"
    ;;
  *)
    echo "usage: test-clang.sh host|arm64 [build folder]" >&2
    exit 2
    ;;
esac
