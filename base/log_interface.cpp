// What the library takes from <android/log.h>: the priorities and __android_log_print. The
// device build compiles this against Android's own header and the host builds against the host
// stand-in's (host/android_log/include), so each build holds the header it gets to the same
// values and prototype, and the stand-in stays in step with the platform.
#include <android/log.h>

namespace {

// Takes the address of a function declared exactly as the platform declares
// __android_log_print; any other prototype does not convert, and the build stops here.
constexpr bool declared_as_platform(int (* /*log_print*/)(int, const char*, const char*, ...)) {
  return true;
}

}  // namespace

static_assert(ANDROID_LOG_UNKNOWN == 0 && ANDROID_LOG_DEFAULT == 1 && ANDROID_LOG_VERBOSE == 2 &&
                  ANDROID_LOG_DEBUG == 3 && ANDROID_LOG_INFO == 4 && ANDROID_LOG_WARN == 5 &&
                  ANDROID_LOG_ERROR == 6 && ANDROID_LOG_FATAL == 7 && ANDROID_LOG_SILENT == 8,
              "<android/log.h> gives the log priorities other values than the platform's");
static_assert(declared_as_platform(&__android_log_print),
              "<android/log.h> declares __android_log_print otherwise than the platform");
