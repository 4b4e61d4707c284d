#!/usr/bin/env bash
# Unpacks Debian's libc++, libc++abi and libunwind for arm64 into FOLDER (they cannot be
# installed beside the host's: the packages share file names across architectures), for
# cmake/aarch64-linux-gnu-clang.toolchain.cmake's QORV_LIBCXX_ROOT. Installs what clang needs
# to cross-build for arm64 (as root).
#
#   arm64-libcxx.sh FOLDER
set -euo pipefail
source "$(dirname "$0")/lib.sh"
folder=$1
# The GCC cross compiler gives clang the arm64 start files and libgcc; libc6-dev:arm64 is the
# sysroot's C library; qemu-user runs what the cross builds make.
"$root/scripts/deps.sh" clang lld g++-aarch64-linux-gnu qemu-user libc6-dev:arm64

# The versioned packages behind libc++-dev (libc++-14-dev, ...), named without guessing the
# version.
libcxx_version() {
  apt-cache depends libc++-dev:arm64 2> /dev/null |
    sed -n 's/^ *Depends: libc++-\([0-9][0-9]*\)-dev.*/\1/p' | head -n 1
}
version=$(libcxx_version)
[ -n "$version" ] || { apt_locked apt-get update -qq; version=$(libcxx_version); }
[ -n "$version" ] || { echo "no libc++-dev for arm64 in the package lists" >&2; exit 1; }
"$root/scripts/unpack-debs.sh" "$folder" "libc++-$version-dev:arm64" "libc++1-$version:arm64" \
  "libc++abi-$version-dev:arm64" "libc++abi1-$version:arm64" "libunwind-$version-dev:arm64" \
  "libunwind-$version:arm64"
