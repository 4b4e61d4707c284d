// Test hooks of the host log stand-in. Every record still goes to the stream (standard error,
// or the file named by QORV_LOG_FILE); a capture also keeps it in memory for assertions.
#ifndef QORV_HOST_LOG_CAPTURE_H
#define QORV_HOST_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace hostlog {

struct Record {
  int priority;
  std::string tag;
  std::string text;
  bool operator==(const Record& other) const {
    return priority == other.priority && tag == other.tag && text == other.text;
  }
};

// The letter that a record's line shows for its priority ('D' for ANDROID_LOG_DEBUG), as
// logcat shows it; '?' for a priority outside the platform's range.
char priority_letter(int priority);

// Starts keeping records (dropping any kept before); stop_capture() stops keeping them.
void start_capture();
void stop_capture();
std::vector<Record> captured();
// Stops writing records to the stream (for benchmarks); capture is unaffected.
void set_stream_enabled(bool enabled);

}  // namespace hostlog

#endif  // QORV_HOST_LOG_CAPTURE_H
