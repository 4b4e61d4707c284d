// The log stand-in's record assembly (host/android_log/log.cpp): one record of any priority,
// tag and text, through __android_log_write or __android_log_print, goes to a file in memory
// that QORV_LOG_FILE names. What the file then holds must be the record's lines as the
// platform would show them, each "<letter>/<tag>: <line>", worked out here on their own: the
// print's text cut to 1023 bytes, the tag and then the text cut so that the entry fits 4068
// bytes, the text split at its newlines (a final one only ends the last line). A capture
// keeps the record whole.
#include <android/log.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "log_capture.h"

namespace {

// The log's file: a file in memory, emptied before each record.
int g_file = -1;

char letter(int priority) {
  const char letters[] = "??VDIWEFS";
  return priority >= 0 && priority <= 8 ? letters[priority] : '?';
}

std::string expected_lines(int priority, const std::string& tag, const std::string& text) {
  constexpr std::size_t kRoom = 4068 - 3;  // the priority byte and two NULs take 3
  const std::string cut_tag = tag.substr(0, std::min(tag.size(), kRoom));
  const std::string cut_text = text.substr(0, std::min(text.size(), kRoom - cut_tag.size()));
  const std::string head = std::string(1, letter(priority)) + "/" + cut_tag + ": ";
  std::string lines;
  std::size_t start = 0;
  do {
    const std::size_t newline = cut_text.find('\n', start);
    const std::size_t end = newline == std::string::npos ? cut_text.size() : newline;
    lines += head + cut_text.substr(start, end - start) + "\n";
    start = end + 1;
  } while (start < cut_text.size());
  return lines;
}

std::string written() {
  std::string bytes(static_cast<std::size_t>(lseek(g_file, 0, SEEK_END)), '\0');
  FUZZ_CHECK(pread(g_file, &bytes[0], bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// A C string of the input: up to its first NUL byte, as the log reads it.
std::string c_string(const std::string& bytes) {
  return std::string(bytes.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  g_file = memfd_create("qorv-log", 0);
  FUZZ_CHECK(g_file >= 0);
  const std::string path = "/proc/self/fd/" + std::to_string(g_file);
  FUZZ_CHECK(setenv("QORV_LOG_FILE", path.c_str(), 1) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int priority = in.ConsumeIntegralInRange(-2, 10);
  const auto how = in.ConsumeIntegral<std::uint8_t>();
  const bool print = (how & 1) != 0;
  const bool null_tag = (how & 6) == 6;
  const bool null_text = (how & 24) == 24;
  const std::string tag = c_string(in.ConsumeRandomLengthString(5000));
  const std::string text = c_string(in.ConsumeRemainingBytesAsString());

  FUZZ_CHECK(ftruncate(g_file, 0) == 0);
  hostlog::start_capture();
  const char* tag_arg = null_tag ? nullptr : tag.c_str();
  const char* text_arg = null_text ? nullptr : text.c_str();
  const int result =
      print ? __android_log_print(priority, tag_arg, "%s", text_arg != nullptr ? text_arg : "")
            : __android_log_write(priority, tag_arg, text_arg);
  const std::string given_tag = null_tag ? "" : tag;
  const std::string given_text = null_text ? "" : text;
  // __android_log_print formats into 1024 bytes: its text is cut one byte short of them.
  const std::string shown =
      print ? given_text.substr(0, std::min<std::size_t>(given_text.size(), 1023)) : given_text;
  FUZZ_CHECK(result == 1);
  FUZZ_CHECK(written() == expected_lines(priority, given_tag, shown));
  const std::vector<hostlog::Record> kept = hostlog::captured();
  hostlog::stop_capture();
  FUZZ_CHECK(kept.size() == 1);
  FUZZ_CHECK(kept[0] == (hostlog::Record{priority, given_tag, given_text}));
  return 0;
}
