// Host stand-in for Android's liblog. Each record becomes one line
// "<letter>/<tag>: <text>" on standard error, or in the file that QORV_LOG_FILE names.
#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log_capture.h"

namespace {

// Guards both flags, the kept records and the stream writes, so that lines logged by concurrent
// threads stay whole and in the same order as the captured records.
std::mutex g_mutex;
bool g_capturing = false;
bool g_stream_enabled = true;
// Built on first use, so a record logged while other files' statics are still being constructed
// finds a ready vector. Callers hold g_mutex.
std::vector<hostlog::Record>& kept() {
  static std::vector<hostlog::Record> records;
  return records;
}

// The environment is read once, at the first write. A named file is opened for appending; an unset
// or empty name or a failed open falls back to stderr.
FILE* stream() {
  static FILE* out = [] {
    const char* path = std::getenv("QORV_LOG_FILE");
    FILE* file = (path != nullptr && *path != '\0') ? std::fopen(path, "a") : nullptr;
    return file != nullptr ? file : stderr;
  }();
  return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char* tag,
                                                                          const char* fmt, ...) {
  char text[4096];
  va_list args;
  va_start(args, fmt);
  (void)std::vsnprintf(text, sizeof text, fmt,
                       args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  if (tag == nullptr) {
    tag = "";
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_stream_enabled) {
    (void)std::fprintf(stream(), "%c/%s: %s\n", hostlog::priority_letter(prio), tag, text);
    (void)std::fflush(stream());
  }
  if (g_capturing) {
    kept().push_back({prio, tag, text});
  }
  return 1;
}

namespace hostlog {

__attribute__((visibility("default"))) char priority_letter(int priority) {
  // Indexed by priority: 0 and 1 give '?', 3 gives 'D' and 8, the last one accepted, gives 'S'.
  static const char kLetters[] = "??VDIWEFS";
  return priority >= 0 && priority <= ANDROID_LOG_SILENT ? kLetters[priority] : '?';
}

__attribute__((visibility("default"))) void start_capture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  kept().clear();
  g_capturing = true;
}

// Records kept so far stay readable until the next start_capture().
__attribute__((visibility("default"))) void stop_capture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_capturing = false;
}

__attribute__((visibility("default"))) std::vector<Record> captured() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return kept();
}

__attribute__((visibility("default"))) void set_stream_enabled(bool enabled) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stream_enabled = enabled;
}

}  // namespace hostlog
