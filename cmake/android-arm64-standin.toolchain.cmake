# ##############################################################################################
# #                                                                                            #
# #   STAND-IN FOR THE NDK'S TOOLCHAIN FILE. NOT THE NDK. DO NOT SHIP WHAT IT BUILDS.          #
# #                                                                                            #
# #   It exists only to configure and build the ANDROID branch of CMakeLists.txt on a machine  #
# #   that has no NDK, so that CI can check that branch's link and the library's ELF. It       #
# #   compiles with the NDK's compiler family (clang, lld, libc++ linked statically as the     #
# #   NDK's c++_static), but for aarch64-linux-gnu against glibc, not bionic: the result       #
# #   does not run on a phone. Real device builds use                                          #
# #   $NDK/build/cmake/android.toolchain.cmake (see docs/android.md).                          #
# #                                                                                            #
# ##############################################################################################
#
#   cmake -S . -B build/android \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/android-arm64-standin.toolchain.cmake \
#     -DQORV_LIBCXX_ROOT=<arm64 libc++ unpacked> \
#     -DQORV_STANDIN_ANDROID_INCLUDE_DIRS="<folder of Android's jni.h>;<of android/log.h>" \
#     -DQORV_STANDIN_PLATFORM_LIB_DIR=<folder of the stand-in liblog.so> \
#     -DQORV_VENDOR_LIB_DIR=<folder of the maker's three libraries, or their stubs> ...
#
# scripts/android-build.sh --standin builds the stubs and passes all of these.
set(QORV_LIBCXX_LINK static)
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu-clang.toolchain.cmake)

# What the NDK's toolchain file sets for an arm64 build at API level 26 with c++_static.
set(ANDROID TRUE)
set(ANDROID_ABI arm64-v8a)
set(ANDROID_PLATFORM android-26)
set(ANDROID_PLATFORM_LEVEL 26)
set(ANDROID_STL c++_static)

# The NDK's sysroot carries jni.h and android/log.h, and its liblog.so. Here both headers are
# Android's own, from Debian's android-libnativehelper-dev and android-liblog-dev: the folders
# that QORV_STANDIN_ANDROID_INCLUDE_DIRS names (scripts/android-build.sh finds them with
# dpkg -L), never the JDK's jni.h or the host stand-in's log header. liblog.so comes from the
# folder that QORV_STANDIN_PLATFORM_LIB_DIR names.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QORV_STANDIN_PLATFORM_LIB_DIR
     QORV_STANDIN_ANDROID_INCLUDE_DIRS)
if(NOT QORV_STANDIN_ANDROID_INCLUDE_DIRS)
  message(FATAL_ERROR "QORV_STANDIN_ANDROID_INCLUDE_DIRS must name the folders of Android's "
                      "jni.h and android/log.h")
endif()
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${QORV_STANDIN_ANDROID_INCLUDE_DIRS})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${QORV_STANDIN_ANDROID_INCLUDE_DIRS})
if(QORV_STANDIN_PLATFORM_LIB_DIR)
  list(APPEND CMAKE_LIBRARY_PATH "${QORV_STANDIN_PLATFORM_LIB_DIR}")
endif()

# The flags the NDK's toolchain file adds to every compile and link.
set(qorv_ndk_compile_flags "-DANDROID -fdata-sections -ffunction-sections -funwind-tables \
-fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security")
string(APPEND CMAKE_C_FLAGS_INIT " ${qorv_ndk_compile_flags}")
string(APPEND CMAKE_CXX_FLAGS_INIT " ${qorv_ndk_compile_flags}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT " -Wl,--build-id=sha1 -Wl,--no-rosegment \
-Wl,--no-undefined-version -Wl,--fatal-warnings")
endforeach()
