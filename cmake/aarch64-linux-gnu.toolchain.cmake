# Cross-builds for 64-bit ARM Linux with Debian's aarch64-linux-gnu compiler, against the
# arm64 libraries that multiarch installs beside the host's (libssl-dev:arm64,
# libgtest-dev:arm64, ...). Tests run under user-mode emulation.
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.toolchain.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 loader and libraries live in the multiarch folders of the host itself, so qemu
# needs no separate root.
find_program(QORV_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QORV_QEMU_AARCH64})

# Without this, pkg-config answers with the host's libraries and FindOpenSSL links the
# host's libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
