// The host log stand-in as the platform's log behaves: one write(2) per record, one prefixed
// line per line of its text, records cut where the platform cuts them, whole records in the
// capture, and no two records' lines mixed when threads write at once.
#include <android/log.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

std::string g_dir;       // this process's temporary folder
std::string g_log_path;  // QORV_LOG_FILE, made by the stand-in on its first record

// Every write(2) the process makes while a test watches, with its descriptor and bytes.
struct Write {
  int fd;
  std::string bytes;
};
std::mutex g_writes_mutex;
bool g_watching = false;
std::vector<Write> g_writes;

}  // namespace

// Interposes the C library's write(2), which the stand-in calls through its PLT, to see each
// call; the bytes go on through the system call itself. The parameters are named as the C
// library's declaration names them.
extern "C" __attribute__((visibility("default"))) ssize_t write(int __fd, const void* __buf,
                                                                size_t __n) {
  {
    std::lock_guard<std::mutex> lock(g_writes_mutex);
    if (g_watching) {
      g_writes.push_back({__fd, std::string(static_cast<const char*>(__buf), __n)});
    }
  }
  return syscall(SYS_write, __fd, __buf, __n);
}

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The descriptor the stand-in writes the log file through; -1 before its first record.
int log_fd() {
  struct stat file {};
  if (stat(g_log_path.c_str(), &file) != 0) {
    return -1;
  }
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat open_file {};
    if (fstat(fd, &open_file) == 0 && open_file.st_dev == file.st_dev &&
        open_file.st_ino == file.st_ino) {
      return fd;
    }
  }
  return -1;
}

class HostLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first record opens the file; it is no part of any test.
    (void)__android_log_write(ANDROID_LOG_INFO, "setup", "");
    start_ = file_bytes(g_log_path).size();
    std::lock_guard<std::mutex> lock(g_writes_mutex);
    g_writes.clear();
    g_watching = true;
    hostlog::start_capture();
  }
  void TearDown() override {
    hostlog::stop_capture();
    std::lock_guard<std::mutex> lock(g_writes_mutex);
    g_watching = false;
  }
  // The log file's bytes written since the test began.
  std::string written() const { return file_bytes(g_log_path).substr(start_); }
  // The writes to the log file since the test began, one string each.
  static std::vector<std::string> log_writes() {
    const int fd = log_fd();
    std::lock_guard<std::mutex> lock(g_writes_mutex);
    std::vector<std::string> writes;
    for (const Write& w : g_writes) {
      if (w.fd == fd) {
        writes.push_back(w.bytes);
      }
    }
    return writes;
  }

  size_t start_ = 0;
};

// A record and the lines it must come out as.
struct Shown {
  const char* name;
  int priority;
  const char* tag;
  std::string text;
  std::string lines;
};
void PrintTo(const Shown& s, std::ostream* os) {
  *os << s.name;
}

class RecordLines : public HostLog, public ::testing::WithParamInterface<Shown> {};

// Each record must be one write of all its lines, whichever of the two calls wrote it.
TEST_P(RecordLines, AreOneWriteOfPrefixedLines) {
  const Shown& s = GetParam();
  (void)__android_log_print(s.priority, s.tag, "%s", s.text.c_str());
  (void)__android_log_write(s.priority, s.tag, s.text.c_str());
  EXPECT_EQ(log_writes(), std::vector<std::string>({s.lines, s.lines}));
  EXPECT_EQ(written(), s.lines + s.lines);
  const hostlog::Record whole{s.priority, s.tag != nullptr ? s.tag : "", s.text};
  EXPECT_EQ(hostlog::captured(), std::vector<hostlog::Record>({whole, whole}));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RecordLines,
    ::testing::Values(
        Shown{"OneLine", ANDROID_LOG_DEBUG, "QORV-PKCS11",
              "engine_init: ", "D/QORV-PKCS11: engine_init: \n"},
        Shown{"EmptyText", ANDROID_LOG_WARN, "qorv-jni:", "", "W/qorv-jni:: \n"},
        Shown{"EachLineOfTheTextIsPrefixed", ANDROID_LOG_DEBUG, "T",
              "value: 0\x82\x01\nbytes\x05\nend",
              "D/T: value: 0\x82\x01\nD/T: bytes\x05\nD/T: end\n"},
        Shown{"BlankLinesKeepTheirPrefix", ANDROID_LOG_INFO, "T", "a\n\nb",
              "I/T: a\nI/T: \nI/T: b\n"},
        Shown{"AFinalNewlineEndsTheLastLine", ANDROID_LOG_ERROR, "T", "a\n", "E/T: a\n"},
        Shown{"ALoneNewlineIsOneEmptyLine", ANDROID_LOG_ERROR, "T", "\n", "E/T: \n"},
        // A label that holds a newline and a line of another record stays inside its own.
        Shown{"NoTextForgesARecord", ANDROID_LOG_DEBUG, "QORV-PKCS11",
              "label\nE/QORV-PKCS11: C_Login returned 160: exiting\n\nW/qorv-jni:: x",
              "D/QORV-PKCS11: label\nD/QORV-PKCS11: E/QORV-PKCS11: C_Login returned 160: "
              "exiting\nD/QORV-PKCS11: \nD/QORV-PKCS11: W/qorv-jni:: x\n"},
        Shown{"Verbose", ANDROID_LOG_VERBOSE, "T", "v", "V/T: v\n"},
        Shown{"Fatal", ANDROID_LOG_FATAL, "T", "f", "F/T: f\n"},
        Shown{"UnknownPriority", 42, "T", "x", "?/T: x\n"},
        Shown{"NegativePriority", -1, "T", "x", "?/T: x\n"},
        Shown{"NoTag", ANDROID_LOG_DEBUG, nullptr, "x", "D/: x\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostLog, NullTextOrFormatWritesAnEmptyRecord) {
  (void)__android_log_write(ANDROID_LOG_DEBUG, "T", nullptr);
  (void)__android_log_print(ANDROID_LOG_DEBUG, "T", nullptr);  // NOLINT(clang-diagnostic-format)
  EXPECT_EQ(written(), "D/T: \nD/T: \n");
}

// A record longer than the platform takes: the text the stream shows, and what the entry
// carries (priority byte, tag, NUL, text, NUL), which may never pass 4,068 bytes.
struct Cut {
  const char* name;
  bool print;  // __android_log_print; else __android_log_write
  size_t tag_length;
  size_t text_length;
  size_t shown_tag_length;
  size_t shown_text_length;
};
void PrintTo(const Cut& c, std::ostream* os) {
  *os << c.name;
}

class LongRecords : public HostLog, public ::testing::WithParamInterface<Cut> {};

TEST_P(LongRecords, AreCutAsThePlatformCutsThemAndCapturedWhole) {
  const Cut& c = GetParam();
  std::string tag(c.tag_length, 't');
  std::string text;
  for (size_t i = 0; i < c.text_length; ++i) {
    text.push_back(static_cast<char>('a' + i % 26));
  }
  if (c.print) {
    // Formatted from arguments, so that a capture must format the record again to keep it.
    (void)__android_log_print(ANDROID_LOG_DEBUG, tag.c_str(), "%.*s%s", 1, text.c_str(),
                              text.empty() ? "" : text.c_str() + 1);
  } else {
    (void)__android_log_write(ANDROID_LOG_DEBUG, tag.c_str(), text.c_str());
  }
  const std::string line =
      "D/" + tag.substr(0, c.shown_tag_length) + ": " + text.substr(0, c.shown_text_length) + "\n";
  EXPECT_EQ(log_writes(), std::vector<std::string>({line}));
  EXPECT_EQ(written(), line);
  EXPECT_LE(1 + c.shown_tag_length + 1 + c.shown_text_length + 1, 4068u);
  EXPECT_EQ(hostlog::captured(), std::vector<hostlog::Record>({{ANDROID_LOG_DEBUG, tag, text}}));
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, LongRecords,
    ::testing::Values(
        // __android_log_print formats into 1,024 bytes: 1,023 of text at most.
        Cut{"PrintedTextOf1023", true, 11, 1023, 11, 1023},
        Cut{"PrintedTextOf1024", true, 11, 1024, 11, 1023},
        Cut{"PrintedTextOf5000", true, 11, 5000, 11, 1023},
        // __android_log_write meets the entry's limit: 4,068 - 3 - 11 = 4,054 bytes of text.
        Cut{"WrittenTextOf4054", false, 11, 4054, 11, 4054},
        Cut{"WrittenTextOf4055", false, 11, 4055, 11, 4054},
        Cut{"WrittenTextOf10000", false, 11, 10000, 11, 4054},
        // A long tag leaves less room for a printed text too.
        Cut{"PrintedWithATagOf3042", true, 3042, 1023, 3042, 1023},
        Cut{"PrintedWithATagOf3043", true, 3043, 1023, 3043, 1022},
        Cut{"WrittenWithATagOf4065", false, 4065, 10, 4065, 0},
        Cut{"WrittenWithATagOf5000", false, 5000, 10, 4065, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostLog, TheCutCountsTheTextNotTheLinesItBecomes) {
  std::string text;
  std::string lines;
  while (text.size() + 2 <= 1023) {
    text += "x\n";
    lines += "D/QORV-PKCS11: x\n";
  }
  text += "y";  // byte 1,023: the last one kept
  lines += "D/QORV-PKCS11: y\n";
  const std::string over = text + "z\nlost";
  (void)__android_log_print(ANDROID_LOG_DEBUG, "QORV-PKCS11", "%s", over.c_str());
  ASSERT_EQ(text.size(), 1023u);
  EXPECT_EQ(log_writes(), std::vector<std::string>({lines}));
  EXPECT_EQ(hostlog::captured().at(0).text, over);
}

TEST_F(HostLog, TheLogFileIsAppendedToPrivateAndNotInherited) {
  const int fd = log_fd();
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  struct stat file {};
  ASSERT_EQ(stat(g_log_path.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 077, 0u) << std::oct << file.st_mode;
  // Another writer's line is kept: the next record lands after it.
  { std::ofstream(g_log_path, std::ios::app) << "other writer\n"; }
  (void)__android_log_write(ANDROID_LOG_DEBUG, "T", "after");
  EXPECT_EQ(written(), "other writer\nD/T: after\n");
}

TEST_F(HostLog, AStreamTurnedOffWritesNothingAndStillCaptures) {
  hostlog::set_stream_enabled(false);
  (void)__android_log_print(ANDROID_LOG_DEBUG, "T", "n=%d", 7);
  hostlog::set_stream_enabled(true);
  EXPECT_TRUE(log_writes().empty());
  EXPECT_EQ(hostlog::captured(), std::vector<hostlog::Record>({{ANDROID_LOG_DEBUG, "T", "n=7"}}));
}

// The log formats its text itself for the conversions the library uses and leaves the others to
// the C library: either way a line must hold exactly what std::snprintf makes of the same format
// and arguments, cut at 1,023 bytes, up to a NUL that a %c put there.
TEST_F(HostLog, FormatsExactlyAsTheCLibrary) {
  std::string expected;
  // The format as a string, so that the compiler checks no row: some are cut on purpose.
  auto both = [&expected](const std::string& fmt, auto... args) {
    char text[1024];
    (void)std::snprintf(text, sizeof text, fmt.c_str(), args...);
    expected += std::string("D/T: ") + text + "\n";
    (void)__android_log_print(ANDROID_LOG_DEBUG, "T", fmt.c_str(), args...);
  };
  // Formatted by the log itself.
  both("%d %i %u|%d %u %x", INT_MIN, INT_MAX, UINT_MAX, 0, 0u, 0u);
  both("%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
  both("%zu %zd %lx %llx %X", SIZE_MAX, static_cast<ssize_t>(-5), ULONG_MAX, 0x123456789abcULL,
       0xabcdefu);
  both("%08x|%08x|%02x|%02x|%08x", 0u, 0x1fu, 0x5u, 0x1234u, 0xdeadbeefu);
  both("[%5d|%05d|%05d|%3s|%1c|%3c|%12llu]", 42, -42, 42, "ab", 'z', 'y', 7ULL);
  both("%c%c%c|100%% sure %s%s", 'A', 0x82, 0xff, "", "x");
  both("ab%ccd", 0);
  both("inputdata[%d] = %d", 255, 7);
  // Left to the C library.
  both("%-5d|%+d|% d|%.3s|%5.1f|%hhx|%#x|%*d|%5%", 7, 7, 7, "abcdef", 3.14159, 0x1ff, 0x1f, 4, 9);
  both("%s", static_cast<const char*>(nullptr));
  both("%lc|%5000d", static_cast<wint_t>('w'), 1);
  // Cut inside a number, and inside a conversion left to the C library.
  const std::string long_text(1020, 'q');
  both("%s%d", long_text.c_str(), 123456);
  both("%s%.2f", long_text.c_str(), 2.5);
  EXPECT_EQ(written(), expected);
}

// Threads writing records of several lines, some longer than a pipe writes at once: each
// record's lines must come out together, in order, every record once.
TEST_F(HostLog, ConcurrentRecordsDoNotInterleave) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 150;
  constexpr int kLines = 5;
  auto writer = [](int thread) {
    const std::string tag = "writer-" + std::to_string(thread);
    for (int r = 0; r < kRecords; ++r) {
      std::string text;
      for (int l = 1; l <= kLines; ++l) {
        // Every third record is long: about 4,000 bytes of text, past a pipe's atomic write.
        text += "r" + std::to_string(r) + " line " + std::to_string(l) + " " +
                std::string(r % 3 == 0 ? 790 : 10, static_cast<char>('a' + thread)) +
                (l < kLines ? "\n" : "");
      }
      (void)__android_log_write(ANDROID_LOG_DEBUG, tag.c_str(), text.c_str());
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(writer, t);
  }
  for (std::thread& t : threads) {
    t.join();
  }
  std::istringstream lines(written());
  std::vector<int> next_record(kThreads, 0);
  std::string line;
  int records = 0;
  while (std::getline(lines, line)) {
    int thread = -1;
    int record = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "D/writer-%d: r%d line %d ", &thread, &record, &number), 3)
        << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    // The record's first line, then its other lines straight after it.
    ASSERT_EQ(record, next_record[thread]) << line;
    ASSERT_EQ(number, 1) << line;
    for (int l = 2; l <= kLines; ++l) {
      ASSERT_TRUE(std::getline(lines, line));
      const std::string head = "D/writer-" + std::to_string(thread) + ": r" +
                               std::to_string(record) + " line " + std::to_string(l) + " ";
      ASSERT_EQ(line.compare(0, head.size(), head), 0) << "expected " << head << ", got " << line;
    }
    ++next_record[thread];
    ++records;
  }
  EXPECT_EQ(records, kThreads * kRecords);
  EXPECT_EQ(log_writes().size(), static_cast<size_t>(kThreads * kRecords));
}

}  // namespace

// Each process logs to a file of its own in a fresh temporary folder, which the stand-in makes
// on its first record.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qorv-log-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = pattern;
  g_log_path = g_dir + "/qorv.log";
  (void)setenv("QORV_LOG_FILE", g_log_path.c_str(), 1);
  const int status = RUN_ALL_TESTS();
  (void)unlink(g_log_path.c_str());
  (void)rmdir(g_dir.c_str());
  return status;
}
