// The platform log as the library writes it: one record per line, with a priority (debug,
// warning, error), a tag and a printf-style text.
#ifndef QORV_BASE_LOG_H
#define QORV_BASE_LOG_H

#include <android/log.h>

// Every line of the engine and the card operations carries this tag; the Java bridge has its
// own (jni/jni_bridge.h).
#define QORV_TAG "QORV-PKCS11"

// QORV_LOG_FLOOR, when the build sets it (the CMake option of that name), is the lowest
// priority written: a line below it is compiled out, its arguments never evaluated.
#ifdef QORV_LOG_FLOOR
#define QORV_LOG(priority, tag, ...)                                        \
  ((priority) >= QORV_LOG_FLOOR                                             \
       ? static_cast<void>(__android_log_print(priority, tag, __VA_ARGS__)) \
       : static_cast<void>(0))
#else
#define QORV_LOG(priority, tag, ...) __android_log_print(priority, tag, __VA_ARGS__)
#endif

#define QLOGD(...) QORV_LOG(ANDROID_LOG_DEBUG, QORV_TAG, __VA_ARGS__)
#define QLOGW(...) QORV_LOG(ANDROID_LOG_WARN, QORV_TAG, __VA_ARGS__)
#define QLOGE(...) QORV_LOG(ANDROID_LOG_ERROR, QORV_TAG, __VA_ARGS__)

#endif  // QORV_BASE_LOG_H
