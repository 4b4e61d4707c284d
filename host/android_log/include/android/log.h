// Host stand-in for the Android log interface: the priorities, the call the library makes and
// the plain write beneath it. On the device the platform's <android/log.h> and liblog take
// this place.
#ifndef QORV_HOST_ANDROID_LOG_H
#define QORV_HOST_ANDROID_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
} android_LogPriority;

// Writes one record: the text as it is, cut where the logger's entry (priority, tag, text and
// their terminators) would exceed 4,068 bytes.
int __android_log_write(int prio, const char* tag, const char* text);

// Formats the text into 1,024 bytes (cutting it at 1,023) and writes it as
// __android_log_write does.
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((__format__(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif  // QORV_HOST_ANDROID_LOG_H
