# Cross-builds for 64-bit ARM Linux with clang and LLVM's libc++ (the compiler and C++ library
# family of the NDK), against the same multiarch sysroot as the GCC cross build. Debian's
# arm64 libc++ cannot be installed beside the host's, so its packages are unpacked into a
# folder that QORV_LIBCXX_ROOT names (scripts/test-clang.sh does that). libc++ is linked
# shared, found at run time through the rpath; set QORV_LIBCXX_LINK to static before
# including this file to link it into each binary instead.
#
#   cmake -S . -B build/clang-arm64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu-clang.toolchain.cmake \
#     -DQORV_LIBCXX_ROOT=<folder with libc++-dev, libc++abi-dev, libunwind-dev for arm64>
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.toolchain.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)

# try_compile projects run this file again and need the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QORV_LIBCXX_ROOT)
if(NOT IS_DIRECTORY "${QORV_LIBCXX_ROOT}")
  message(FATAL_ERROR "QORV_LIBCXX_ROOT must name the folder with arm64 libc++ unpacked")
endif()
file(GLOB qorv_libcxx_include "${QORV_LIBCXX_ROOT}/usr/lib/llvm-*/include/c++/v1")
file(GLOB qorv_libcxx_lib "${QORV_LIBCXX_ROOT}/usr/lib/llvm-*/lib")
if(NOT EXISTS "${qorv_libcxx_include}/__config" OR NOT EXISTS "${qorv_libcxx_lib}/libc++.a")
  message(FATAL_ERROR "No arm64 libc++ headers and libraries under ${QORV_LIBCXX_ROOT}")
endif()

set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${qorv_libcxx_include}")
# One set of link flags for C and C++ links alike: a C link leaves the C++ ones unused.
set(qorv_link_flags "-fuse-ld=lld -stdlib=libc++ -L${qorv_libcxx_lib} -Qunused-arguments")
if(QORV_LIBCXX_LINK STREQUAL "static")
  # libc++, its ABI library and the unwinder go into the binary, and so do the compiler's
  # helpers (libgcc): nothing of the C++ runtime is left to load.
  string(APPEND qorv_link_flags " -static-libstdc++ -static-libgcc")
  set(CMAKE_CXX_STANDARD_LIBRARIES
      "${qorv_libcxx_lib}/libc++abi.a ${qorv_libcxx_lib}/libunwind.a")
else()
  string(APPEND qorv_link_flags " -Wl,-rpath,${qorv_libcxx_lib}")
endif()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${qorv_link_flags}")
endforeach()
