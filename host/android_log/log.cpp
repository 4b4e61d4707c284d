// Host stand-in for Android's liblog. Each line of a record's text becomes one line
// "<letter>/<tag>: <line>" on standard error, or in the file that QORV_LOG_FILE names; all the
// lines of one record go out in one write(2), so that no other record's lines come between
// them. Records longer than the platform takes are cut where the platform cuts them.
#include <android/log.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log_capture.h"
#include "print_format.h"

#define QORV_LOG_EXPORT __attribute__((visibility("default")))

namespace {

// __android_log_print formats into a buffer of this size, so its text is cut one byte short.
constexpr size_t kPrintBuffer = 1024;
// The most one entry of the logger carries: the priority byte, the tag and its NUL, the text and
// its NUL.
constexpr size_t kMaxPayload = 4068;
constexpr size_t kPayloadOverhead = 3;  // the priority byte and the two NULs
// Room on the stack for the lines of almost every record; a longer one gets a buffer of its own.
constexpr size_t kLineBuffer = 8192;

std::mutex g_mutex;  // one record's write, and the capture
std::atomic<bool> g_capturing{false};
std::atomic<bool> g_stream_enabled{true};

// Built on first use, so a record logged while other files' statics are still being constructed
// finds a ready vector. Callers hold g_mutex.
std::vector<hostlog::Record>& kept() {
  static std::vector<hostlog::Record> records;
  return records;
}

// The stream's descriptor, opened on the first record: the file that QORV_LOG_FILE names
// (appended to, private to its owner, not inherited by programs this process starts), else
// standard error.
int stream_fd() {
  static const int fd = [] {
    const char* path = std::getenv("QORV_LOG_FILE");
    const int file = (path != nullptr && *path != '\0')
                         ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                         : -1;
    return file >= 0 ? file : STDERR_FILENO;
  }();
  return fd;
}

char letter_of(int priority) {
  static const char kLetters[] = "??VDIWEFS";
  return priority >= 0 && priority <= ANDROID_LOG_SILENT ? kLetters[priority] : '?';
}

// A record as the logger takes it: the tag and text cut so that the entry fits kMaxPayload.
struct Entry {
  char letter;
  const char* tag;
  size_t tag_length;
  const char* text;
  size_t text_length;
};

Entry fit(int priority, const char* tag, const char* text) {
  const size_t tag_length = strnlen(tag, kMaxPayload - kPayloadOverhead);
  const size_t text_length = strnlen(text, kMaxPayload - kPayloadOverhead - tag_length);
  return {letter_of(priority), tag, tag_length, text, text_length};
}

// A bounded buffer that takes whole lines.
class Lines {
 public:
  Lines(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  // Appends "<letter>/<tag>: <line>\n"; false, appending nothing, when it does not fit.
  bool add(const char (&head)[2], const char* tag, size_t tag_length, const char* line,
           size_t length) {
    if (tag_length + length + 5 > capacity_ - used_) {
      return false;
    }
    put(head, 2);
    put(tag, tag_length);
    put(": ", 2);
    put(line, length);
    put("\n", 1);
    return true;
  }
  const char* data() const { return buffer_; }
  size_t size() const { return used_; }

 private:
  void put(const char* bytes, size_t count) {
    std::memcpy(buffer_ + used_, bytes, count);
    used_ += count;
  }
  char* buffer_;
  size_t capacity_;
  size_t used_ = 0;
};

// The bytes of the entry's lines: one per line of its text, each with the prefix
// "<letter>/<tag>: " and a newline; a final newline of the text only ends its last line.
size_t lines_size(const Entry& e) {
  const char* end = e.text + e.text_length;
  size_t newlines = 0;
  for (const char* p = e.text;
       (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p) {
    ++newlines;
  }
  const bool ends_with_newline = e.text_length > 0 && end[-1] == '\n';
  const size_t lines = newlines + (ends_with_newline ? 0 : 1);
  return lines * (e.tag_length + 4) + e.text_length + (ends_with_newline ? 0 : 1);
}

// Writes the entry's lines into `out`, up to the last whole line that fits.
void assemble(const Entry& e, Lines* out) {
  const char head[2] = {e.letter, '/'};
  const char* end = e.text + e.text_length;
  const char* line = e.text;
  do {
    const char* newline = static_cast<const char*>(std::memchr(line, '\n', end - line));
    const char* line_end = newline != nullptr ? newline : end;
    if (!out->add(head, e.tag, e.tag_length, line, static_cast<size_t>(line_end - line))) {
      return;
    }
    line = line_end + 1;
  } while (line < end);
}

int write_all(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -errno;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return 1;
}

// Writes the bytes of one record's lines with one write(2), which no other record's write can
// come between. 1 when written, or the failed write's -errno.
int write_record(const char* bytes, size_t count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return write_all(stream_fd(), bytes, count);
}

// Writes the entry's lines with one write(2). 1 when written, or the failed write's -errno.
int emit(const Entry& e) {
  char stack[kLineBuffer];
  const size_t needed = lines_size(e);
  char* heap = needed > sizeof stack ? static_cast<char*>(std::malloc(needed)) : nullptr;
  // Without memory for a long record, the lines that fit the stack buffer still go out.
  Lines out = heap != nullptr ? Lines(heap, needed) : Lines(stack, sizeof stack);
  assemble(e, &out);
  const int result = write_record(out.data(), out.size());
  std::free(heap);
  return result;
}

// Keeps the whole record, as the caller wrote it. A record that cannot be kept for want of
// memory is dropped: no exception leaves the log.
void keep(int priority, const char* tag, const char* text) {
  try {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_capturing) {
      kept().push_back({priority, tag, text});
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch)
  }
}

int log_entry(int priority, const char* tag, const char* text) {
  return g_stream_enabled ? emit(fit(priority, tag, text)) : 1;
}

// A printed record, formatted where its line is assembled: the head "<letter>/<tag>: " at the
// front of a stack buffer and the text straight after it, so that a record of one line (almost
// every record) goes out from where it was formatted, with no copy of its text. A record of
// several lines is assembled as written records are. Nothing of the buffer is cleared: the
// formatting terminates what it writes.
class PrintBuffer {
 public:
  PrintBuffer(int priority, const char* tag)
      : priority_(priority),
        tag_(tag),
        tag_length_(strnlen(tag, kMaxPayload - kPayloadOverhead)),
        head_(tag_length_ + 4),
        text_(buffer_ + head_) {}
  PrintBuffer(const PrintBuffer&) = delete;
  PrintBuffer& operator=(const PrintBuffer&) = delete;

  // Formats the text into kPrintBuffer bytes; the length the whole text would have.
  int format(const char* fmt, va_list args) {
    const int length = fmt != nullptr ? hostlog::format_text(text_, kPrintBuffer, fmt, args) : 0;
    if (fmt == nullptr) {
      text_[0] = '\0';
    }
    text_[kPrintBuffer - 1] = '\0';
    text_length_ =
        strnlen(text_, std::min(kPrintBuffer - 1, kMaxPayload - kPayloadOverhead - tag_length_));
    return length;
  }

  // The formatted text, cut as the buffer cut it.
  const char* text() const { return text_; }

  // Writes the record's lines with one write(2). 1 when written, or the failed write's -errno.
  int write() {
    if (std::memchr(text_, '\n', text_length_) != nullptr) {
      return emit({letter_of(priority_), tag_, tag_length_, text_, text_length_});
    }
    buffer_[0] = letter_of(priority_);
    buffer_[1] = '/';
    std::memcpy(buffer_ + 2, tag_, tag_length_);
    buffer_[tag_length_ + 2] = ':';
    buffer_[tag_length_ + 3] = ' ';
    // The line's end takes the place of the byte after the text, given back for the capture.
    const char after = text_[text_length_];
    text_[text_length_] = '\n';
    const int result = write_record(buffer_, head_ + text_length_ + 1);
    text_[text_length_] = after;
    return result;
  }

 private:
  int priority_;
  const char* tag_;
  size_t tag_length_;
  size_t head_;
  char* text_;
  size_t text_length_ = 0;
  // The longest head, then the text and its terminator, whose place the line's end takes.
  char buffer_[kMaxPayload - kPayloadOverhead + 4 + kPrintBuffer];
};

}  // namespace

// Writes one record. Returns 1, or the -errno of a failed write.
extern "C" QORV_LOG_EXPORT int __android_log_write(int prio, const char* tag, const char* text) {
  tag = tag != nullptr ? tag : "";
  text = text != nullptr ? text : "";
  const int result = log_entry(prio, tag, text);
  if (g_capturing) {
    keep(prio, tag, text);
  }
  return result;
}

extern "C" QORV_LOG_EXPORT int __android_log_print(int prio, const char* tag, const char* fmt,
                                                   ...) {
  tag = tag != nullptr ? tag : "";
  PrintBuffer record(prio, tag);
  va_list args;
  va_start(args, fmt);
  const int length = record.format(fmt, args);
  va_end(args);
  const int result = g_stream_enabled ? record.write() : 1;
  if (g_capturing) {
    if (length < static_cast<int>(kPrintBuffer)) {
      keep(prio, tag, record.text());
    } else {
      // A capture keeps what was cut as well: only then is the record formatted again.
      const size_t size = static_cast<size_t>(length) + 1;
      char* whole = static_cast<char*>(std::malloc(size));
      if (whole != nullptr) {
        va_start(args, fmt);
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started on the line above
        (void)std::vsnprintf(whole, size, fmt, args);
        va_end(args);
        keep(prio, tag, whole);
        std::free(whole);
      }
    }
  }
  return result;
}

namespace hostlog {

QORV_LOG_EXPORT char priority_letter(int priority) {
  return letter_of(priority);
}

QORV_LOG_EXPORT void start_capture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  kept().clear();
  g_capturing = true;
}

QORV_LOG_EXPORT void stop_capture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_capturing = false;
}

QORV_LOG_EXPORT std::vector<Record> captured() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return kept();
}

QORV_LOG_EXPORT void set_stream_enabled(bool enabled) {
  g_stream_enabled = enabled;
}

}  // namespace hostlog
