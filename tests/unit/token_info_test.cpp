/*
 * Runs qorv_pkcs11_get_token_info against the token double and compares the record it returns, the
 * module calls it makes and the text it logs. A test loads a record into the double, calls the
 * function, then rebuilds the expected log from the same record with dump_lines(), framed by the
 * start, slot and finish lines. Failures are scripted after a reset, because the double's token
 * and journal are shared state. The last test calls print_token_info directly and checks it
 * against literal lines, independently of dump_lines().
 */
#include <algorithm>
#include <cstring>
#include <functional>

#include "card/card_ops.h"
#include "engine/engine.h"
#include "test_support.h"

namespace {

using td::Fn;

// The text gets no terminating zero: "ABC" in a 32-byte label gives three letters and 29 blanks.
// It must not be longer than `width`, which bounds the blank fill but not the copy.
void put_text(CK_UTF8CHAR* field, std::size_t width, const std::string& text) {
  std::fill(field, field + width, ' ');
  std::copy(text.begin(), text.end(), field);
}

// A record with every field distinct, blank-filled texts and some counters unavailable.
CK_TOKEN_INFO sample_info() {
  CK_TOKEN_INFO info{};
  put_text(info.label, sizeof info.label, "ABC");
  put_text(info.manufacturerID, sizeof info.manufacturerID, "Qorv Cards");
  put_text(info.model, sizeof info.model, "QV-7");
  put_text(info.serialNumber, sizeof info.serialNumber, "0000A1B2");
  // Bit 0x100, the protected authentication path, stays clear here, so the dump directly follows
  // the "token info not null" line.
  info.flags = 0x0000040D;  // RNG, LOGIN_REQUIRED, USER_PIN_INITIALIZED, TOKEN_INITIALIZED
  info.ulMaxSessionCount = 16;
  // All bits are set in this value, so its low 32 bits show as -1 in the dump.
  info.ulSessionCount = CK_UNAVAILABLE_INFORMATION;
  info.ulMaxRwSessionCount = 8;
  info.ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
  info.ulMaxPinLen = 12;
  info.ulMinPinLen = 4;
  info.ulTotalPublicMemory = 65536;
  info.ulFreePublicMemory = 30000;
  info.ulTotalPrivateMemory = 32768;
  info.ulFreePrivateMemory = 1000;
  info.hardwareVersion = {0xFF, 1};
  info.firmwareVersion = {2, 3};
  put_text(info.utcTime, sizeof info.utcTime, "2024061512000000");
  return info;
}

// The raw bytes also cover the versions and utcTime, which the dump does not show and the log
// comparison would therefore miss.
bool same_record(const CK_TOKEN_INFO& a, const CK_TOKEN_INFO& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The 203 lines of one dump of `info`. A zero byte ends the text of its character line.
Lines dump_lines(const CK_TOKEN_INFO& info) {
  Lines lines;
  const auto line = [&lines](const std::string& name, const std::string& shown) {
    lines.push_back("D print_token_info: " + name);
    lines.back() += shown;
  };
  // Each text is written in two passes, first all its characters and then all its byte values
  // under the name with a 2. With 96 text bytes that makes 192 lines, and the 11 numbers bring the
  // dump to 203.
  const auto text = [&line](const std::string& name, const CK_UTF8CHAR* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // An empty string stands for a zero byte; a one-character string would put the zero itself
      // into the expected line.
      line(name + ": ", bytes[i] != 0 ? std::string(1, static_cast<char>(bytes[i])) : "");
    }
    for (std::size_t i = 0; i < n; ++i) {
      line(name + "2: ", std::to_string(bytes[i]));
    }
  };
  text("Label", info.label, 32);
  text("manufacturerID", info.manufacturerID, 32);
  text("model", info.model, 16);
  text("serialNumber", info.serialNumber, 16);
  // The names are matched literally against the log, so the semicolon after ulMaxSessionCount has
  // to stay: its line reads "ulMaxSessionCount; = 16".
  const std::pair<const char*, CK_ULONG> numbers[] = {
      {"Flags", info.flags},
      {"ulMaxSessionCount;", info.ulMaxSessionCount},
      {"ulSessionCount", info.ulSessionCount},
      {"ulMaxRwSessionCount", info.ulMaxRwSessionCount},
      {"ulRwSessionCount", info.ulRwSessionCount},
      {"ulMaxPinLen", info.ulMaxPinLen},
      {"ulMinPinLen", info.ulMinPinLen},
      {"ulTotalPublicMemory", info.ulTotalPublicMemory},
      {"ulFreePublicMemory", info.ulFreePublicMemory},
      {"ulTotalPrivateMemory", info.ulTotalPrivateMemory},
      {"ulFreePrivateMemory", info.ulFreePrivateMemory}};
  for (const auto& [name, value] : numbers) {
    line(std::string(name) + " = ", std::to_string(low32(value)));
  }
  return lines;
}

// Stops after the slot count, because without a token the list is never fetched. The successful
// read appends the report of the second C_GetSlotList itself.
Lines slot_lines() {
  return join({{"D qorv_pkcs11_get_token_info: Calling get slot", "D engine_get_slot_id: ",
                "D engine_get_slot_id: Calling C_GetSlotList to get slot count"},
               report_ok("C_GetSlotList to get slot count")});
}

const Lines kStartLines = {
    "D qorv_pkcs11_get_token_info: ", "D engine_initialize: ", "D engine_initialize: ret: 0"};
const Lines kFinishLines = {"D engine_finish: ", "D engine_finish: Calling C_Finalize",
                            "D engine_finish: ret: 0"};

TEST_F(CardTest, TokenInfoIsReadFromTheFirstSlotWithoutASessionAndDumpedTwice) {
  // The first slot has the higher id, so taking the lowest id or a list index instead of the first
  // entry would show up in the arguments checked below.
  td::token().slots = {9, 3};
  td::token().info = sample_info();
  const CK_TOKEN_INFO info = qorv_pkcs11_get_token_info();
  EXPECT_TRUE(same_record(info, sample_info()));
  // One dump follows the read and the second comes just before the module is finished. The
  // "Calling Open Session" line is only text: the call list below contains no OpenSession.
  EXPECT_EQ(log_lines(), join({kStartLines,
                               slot_lines(),
                               report_ok("C_GetSlotList to get all slots"),
                               {"D qorv_pkcs11_get_token_info: Calling Open Session",
                                "D get_token_info: ", "D get_token_info : token info not null"},
                               dump_lines(sample_info()),
                               dump_lines(sample_info()),
                               kFinishLines}));
  EXPECT_EQ(td::calls(), std::vector<Fn>({Fn::Initialize, Fn::GetSlotList, Fn::GetSlotList,
                                          Fn::GetTokenInfo, Fn::Finalize}));
  // Entry 3 is GetTokenInfo, after Initialize and two calls of GetSlotList; its first argument is
  // the slot id.
  EXPECT_EQ(td::journal()[3].args, std::vector<CK_ULONG>({9, 1}));
  EXPECT_FALSE(td::initialized());
}

TEST_F(CardTest, TokenInfoNotesAProtectedAuthenticationPathBeforeTheDump) {
  CK_TOKEN_INFO sample = sample_info();
  sample.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  td::token().info = sample;
  EXPECT_TRUE(same_record(qorv_pkcs11_get_token_info(), sample));
  const Lines lines = log_lines();
  const auto read = std::find(lines.begin(), lines.end(), "D get_token_info : token info not null");
  // Stops the test if the line is absent, since the next checks step forward from this iterator.
  ASSERT_NE(read, lines.end());
  EXPECT_EQ(*(read + 1), "D get_token_info : returning 1");
  EXPECT_EQ(*(read + 2), "D print_token_info: Label: A");
}

// Every path that reads no record returns it zeroed and dumps it once.
struct Unread {
  const char* name;
  // Runs after the reset and before the log is cleared, so it can override anything the loop has
  // set up.
  std::function<void()> script;
  Lines before_dump;  // the lines right before the dump
  // Whether the finish lines follow the dump; false when C_Initialize was refused and the module
  // was left uninitialised.
  bool finalizes;
  std::vector<Fn> calls;
};

TEST_F(CardTest, TokenInfoThatCannotBeReadIsAllZeroAndDumpedOnce) {
  const CK_TOKEN_INFO zero{};
  // The cases fail at successive depths: in the read itself, at the slot lookup and at
  // C_Initialize. In the last one the function still gives up with 400, although a second
  // C_Initialize has succeeded by then, so a C_Finalize must follow.
  const Unread cases[] = {
      {"read refused",
       [] { td::fail(Fn::GetTokenInfo, CKR_DEVICE_ERROR); },
       join({{"D get_token_info: "},
             report_fail("Device error"),
             {"D qorv_pkcs11_get_token_info: tokenInfo is null"}}),
       true,
       {Fn::Initialize, Fn::GetSlotList, Fn::GetSlotList, Fn::GetTokenInfo, Fn::Finalize}},
      {"read refused after writing the record",
       [] {
         // The double fills in the record although the call fails, so the zeroed result shows that
         // the return code decides and not the contents of the buffer.
         td::token().info_written_on_failure = true;
         td::fail(Fn::GetTokenInfo, CKR_FUNCTION_FAILED);
       },
       join({report_fail("Function failed"), {"D qorv_pkcs11_get_token_info: tokenInfo is null"}}),
       true,
       {Fn::Initialize, Fn::GetSlotList, Fn::GetSlotList, Fn::GetTokenInfo, Fn::Finalize}},
      {"no token",
       [] { td::token().slots.clear(); },
       join({slot_lines(),
             {"W engine_get_slot_id:  no slots had a card !!!",
              "D qorv_pkcs11_get_token_info: Invalid slot id -1, returning"}}),
       true,
       {Fn::Initialize, Fn::GetSlotList, Fn::Finalize}},
      {"module refuses to initialise",
       [] { td::fail(Fn::Initialize, CKR_HOST_MEMORY); },
       join({{"D engine_initialize: C_Initialize. CK_RV = 2"},
             report_fail("Host memory"),
             {"D engine_initialize: ret: 2",
              "D qorv_pkcs11_get_token_info: Engine init failed, returning"}}),
       false,
       {Fn::Initialize}},
      {"module answers that it is not initialised",
       [] { td::fail(Fn::Initialize, CKR_CRYPTOKI_NOT_INITIALIZED); },
       join({{"D engine_initialize: C_Initialize. CK_RV = 400",
              "D error_check_function: ", "D error_check_function: Cryptoki not initialized",
              "D error_check_function: C_Initialize Success.", "D error_check_function",
              "D engine_initialize: ret: 400",
              "D qorv_pkcs11_get_token_info: Engine init failed, returning"}}),
       true,  // the reporter's repair initialised the module
       {Fn::Initialize, Fn::Initialize, Fn::Finalize}},
  };
  for (const Unread& c : cases) {
    SCOPED_TRACE(c.name);
    td::reset();
    // Gives the token a record that is not zero, so a zero result cannot simply be what the token
    // held.
    td::token().info = sample_info();
    c.script();
    clear_log();
    EXPECT_TRUE(same_record(qorv_pkcs11_get_token_info(), zero));
    // Only the end of the log is compared, since `before_dump` leaves out the lines common to the
    // earlier steps.
    const Lines expected_tail =
        join({c.before_dump, dump_lines(zero), c.finalizes ? kFinishLines : Lines{}});
    const Lines lines = log_lines();
    // Without this check a short log would move the iterator below to a point before the
    // beginning.
    ASSERT_GE(lines.size(), expected_tail.size());
    EXPECT_EQ(Lines(lines.end() - static_cast<long>(expected_tail.size()), lines.end()),
              expected_tail);
    // Each dump writes this line once, so the count rules out an additional dump ahead of the
    // compared tail.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "D print_token_info: Flags = 0"), 1);
    EXPECT_EQ(td::calls(), c.calls);
    EXPECT_FALSE(td::initialized());
  }
}

TEST_F(CardTest, TokenInfoDumpShowsEveryByteAndTheLow32BitsOfEachNumber) {
  CK_TOKEN_INFO info = sample_info();
  // A byte above 0x7F must show as 233 in the number pass, not as the negative value of a signed
  // char.
  info.label[1] = 0xE9;
  info.label[2] = 0x00;
  // The low half is 0x00000104, shown as 260; the bits above it are dropped.
  info.flags = 0x8000000100000104;
  // The low half is 0xFFFFFFFE, which reads as -2 in a signed 32-bit number.
  info.ulTotalPublicMemory = 0x00000001FFFFFFFE;
  clear_log();
  print_token_info(&info);
  const Lines lines = log_lines();
  // The fixed indexes and ranges below rely on this length, so a mismatch ends the test here.
  ASSERT_EQ(lines.size(), 203u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
            Lines({"D print_token_info: Label: A", "D print_token_info: Label: \xE9",
                   "D print_token_info: Label: ", "D print_token_info: Label:  "}));
  // The number pass of the label starts after its 32 character lines.
  EXPECT_EQ(Lines(lines.begin() + 32, lines.begin() + 36),
            Lines({"D print_token_info: Label2: 65", "D print_token_info: Label2: 233",
                   "D print_token_info: Label2: 0", "D print_token_info: Label2: 32"}));
  // Each text takes two lines per byte: the label ends at 64, manufacturerID at 64 + 64 = 128 and
  // model at 128 + 32 = 160.
  EXPECT_EQ(lines[64], "D print_token_info: manufacturerID: Q");
  EXPECT_EQ(lines[128], "D print_token_info: model: Q");
  EXPECT_EQ(lines[160], "D print_token_info: serialNumber: 0");
  EXPECT_EQ(
      Lines(lines.end() - 11, lines.end()),
      Lines({"D print_token_info: Flags = 260", "D print_token_info: ulMaxSessionCount; = 16",
             "D print_token_info: ulSessionCount = -1",
             "D print_token_info: ulMaxRwSessionCount = 8",
             "D print_token_info: ulRwSessionCount = -1", "D print_token_info: ulMaxPinLen = 12",
             "D print_token_info: ulMinPinLen = 4", "D print_token_info: ulTotalPublicMemory = -2",
             "D print_token_info: ulFreePublicMemory = 30000",
             "D print_token_info: ulTotalPrivateMemory = 32768",
             "D print_token_info: ulFreePrivateMemory = 1000"}));
}

}  // namespace
