/*
 * Runs the PIN check against the token double and judges each call by three traces: the code it
 * returns, the log lines it wrote and the module calls in the double's journal. The fixture resets
 * the double and the captured log before each test, so tries, scripts and journal start fresh.
 * Within one test they carry over from call to call unless the test clears them, and several
 * expectations count on that.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "card/card_ops.h"
#include "engine/engine.h"
#include "test_support.h"

namespace {

using td::Fn;

TEST_F(CardTest, VerifyPinRefusesMissingArgumentsWithoutTouchingTheModule) {
  EXPECT_EQ(qorv_pkcs11_verify_pin(nullptr, 4), 1);
  EXPECT_EQ(log_lines(),
            Lines({"D qorv_pkcs11_verify_pin: ",
                   "D qorv_pkcs11_verify_pin: Error: pin ptr is NULL, returning back"}));
  // Only the log starts again here. The journal runs on, so the last expectation covers both
  // calls.
  clear_log();
  EXPECT_EQ(qorv_pkcs11_verify_pin(kDoublePin.c_str(), 0), 1);
  EXPECT_EQ(log_lines(),
            Lines({"D qorv_pkcs11_verify_pin: ",
                   "D qorv_pkcs11_verify_pin: Error: pin_length is ZERO, returning back"}));
  EXPECT_TRUE(td::journal().empty());
}

TEST_F(CardTest, VerifyPinAcceptsTheRightPinAndTearsDown) {
  EXPECT_EQ(qorv_pkcs11_verify_pin(kDoublePin.c_str(), kDoublePin.size()), 0);
  EXPECT_EQ(log_lines(), join({{"D qorv_pkcs11_verify_pin: "},
                               open_session_lines(),
                               {"D qorv_pkcs11_verify_pin: Calling login",
                                "D engine_login: ", "D engine_login: ret: 0"},
                               teardown_lines(true),
                               {"D qorv_pkcs11_verify_pin...Done"}}));
  // C_GetSlotList appears twice because the first call asks for the count and the second fetches
  // the slots.
  EXPECT_EQ(td::calls(),
            std::vector<Fn>({Fn::Initialize, Fn::GetSlotList, Fn::GetSlotList, Fn::OpenSession,
                             Fn::Login, Fn::Logout, Fn::CloseSession, Fn::Finalize}));
  EXPECT_FALSE(td::initialized());
}

TEST_F(CardTest, VerifyPinLogsTheAttemptsLeftAfterAWrongPin) {
  EXPECT_EQ(qorv_pkcs11_verify_pin("9999", 4), static_cast<int>(CKR_PIN_INCORRECT));
  // The 160 is CKR_PIN_INCORRECT (0xA0) in decimal. The double starts with 3 tries and the wrong
  // PIN takes one, hence 2. C_Logout is still called, but with nobody logged in it is refused, so
  // its success report is absent from the teardown.
  EXPECT_EQ(log_lines(), join({{"D qorv_pkcs11_verify_pin: "},
                               open_session_lines(),
                               {"D qorv_pkcs11_verify_pin: Calling login",
                                "D engine_login: ", "D engine_login: ret: 160",
                                "W qorv_pkcs11_verify_pin: You have 2 more card PIN attempts"},
                               teardown_lines(false),
                               {"D qorv_pkcs11_verify_pin...Done"}}));
  EXPECT_EQ(td::open_sessions(), 0);
  EXPECT_FALSE(td::initialized());
}

// The tries the card keeps say something only after a refusal of the PIN itself; any other
// refused login (a user type the module does not take, as a proxy in front of a token without
// keys answers, or a session that is gone) is an error line with its code. The PIN check and
// the private-key operations say it alike.
TEST_F(CardTest, OnlyARefusalOfThePinIsReportedWithTheTriesLeft) {
  struct Refusal {
    CK_RV code;
    bool of_the_pin;
  };
  // The last row has a bit above the low 32 set. Cut to 32 bits it equals CKR_USER_TYPE_INVALID,
  // and it must be reported as that row is: no tries, one error line.
  const Refusal refusals[] = {
      {CKR_PIN_INCORRECT, true},       {CKR_PIN_INVALID, true},
      {CKR_PIN_LEN_RANGE, true},       {CKR_PIN_EXPIRED, true},
      {CKR_PIN_LOCKED, true},          {CKR_USER_TYPE_INVALID, false},
      {CKR_DEVICE_ERROR, false},       {CKR_SESSION_HANDLE_INVALID, false},
      {CKR_USER_NOT_LOGGED_IN, false}, {(CK_RV{1} << 32) | CKR_USER_TYPE_INVALID, false},
  };
  struct Caller {
    const char* name;
    int (*run)();
  };
  const Caller callers[] = {
      {"qorv_pkcs11_verify_pin", [] { return qorv_pkcs11_verify_pin("0000", 4); }},
      {"qorv_pkcs11_decrypt",
       [] {
         const unsigned char in[4] = {1, 2, 3, 4};
         unsigned char out[kMaxRsaBlockBytes];
         unsigned int out_len = 0;
         return qorv_pkcs11_decrypt("alice", 5, in, 4, "0000", 4, true, out, &out_len);
       }},
  };
  for (const Caller& caller : callers) {
    for (const Refusal& refusal : refusals) {
      SCOPED_TRACE(std::string(caller.name) + " refused with " + std::to_string(refusal.code));
      // Each refusal needs its own reset. A scripted failure answers before the double compares
      // the PIN, so the counter stays at 3 and the expected line is the same for every row.
      td::reset();
      td::add_private_key("alice", td::Bytes(256, 0xC1));
      td::fail(Fn::Login, refusal.code);
      clear_log();
      EXPECT_EQ(caller.run(), result_code(refusal.code));
      const std::string tries =
          "W " + std::string(caller.name) + ": You have 3 more card PIN attempts";
      // The error line shows the low 32 bits only, so the last row prints the same eight digits as
      // plain CKR_USER_TYPE_INVALID.
      char code_line[128];
      (void)std::snprintf(code_line, sizeof code_line,
                          "E %s: Error: login refused, not for the PIN: 0x%08x", caller.name,
                          static_cast<unsigned>(refusal.code));
      const Lines lines = log_lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), tries), refusal.of_the_pin ? 1 : 0);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(code_line)),
                refusal.of_the_pin ? 0 : 1);
      for (const std::string& line : lines) {
        EXPECT_TRUE(refusal.of_the_pin || line.find("PIN attempts") == std::string::npos) << line;
      }
      // The session record is read after every refusal alike.
      EXPECT_EQ(td::count(Fn::GetSessionInfo), 1);
      EXPECT_EQ(td::open_sessions(), 0);
    }
  }
}

TEST_F(CardTest, VerifyPinShowsOnlyTheLowFourBitsOfTheDeviceError) {
  // This value replaces the real counter in the session record: 0x13 & 0xF is 3. The wrong PIN
  // leaves the counter itself at 2, so a 3 in the line can only come from the masked device error.
  td::token().device_error = 0x13;
  EXPECT_EQ(qorv_pkcs11_verify_pin("0000", 4), static_cast<int>(CKR_PIN_INCORRECT));
  EXPECT_THAT(log_lines(),
              ::testing::Contains("W qorv_pkcs11_verify_pin: You have 3 more card PIN attempts"));
}

TEST_F(CardTest, VerifyPinSkipsTheAttemptsLineWhenTheSessionCannotBeRead) {
  // The failed read must cost only the warning; the caller still gets the login's own code.
  td::fail(Fn::GetSessionInfo, CKR_DEVICE_REMOVED);
  EXPECT_EQ(qorv_pkcs11_verify_pin("0000", 4), static_cast<int>(CKR_PIN_INCORRECT));
  for (const std::string& line : log_lines()) {
    EXPECT_EQ(line.find("PIN attempts"), std::string::npos) << line;
  }
}

TEST_F(CardTest, VerifyPinWithoutATokenStillTearsDownTheAllOnesHandle) {
  td::token().slots.clear();
  EXPECT_EQ(qorv_pkcs11_verify_pin(kDoublePin.c_str(), kDoublePin.size()),
            static_cast<int>(CKR_SESSION_HANDLE_INVALID));
  const std::vector<Fn> calls = td::calls();
  // Only the last five calls are compared, so the slot and session attempts before them are left
  // open.
  const std::vector<Fn> tail(calls.end() - 5, calls.end());
  EXPECT_EQ(tail, std::vector<Fn>(
                      {Fn::Login, Fn::GetSessionInfo, Fn::Logout, Fn::CloseSession, Fn::Finalize}));
  // The loop stops before the final entry, because C_Finalize has no session as its first
  // argument; the four before it do.
  for (std::size_t i = td::journal().size() - 5; i + 1 < td::journal().size(); ++i) {
    EXPECT_EQ(td::journal()[i].args.at(0), kNoHandle);
  }
  EXPECT_FALSE(td::initialized());
  EXPECT_EQ(log_lines().back(), "D qorv_pkcs11_verify_pin...Done");
}

TEST_F(CardTest, VerifyPinNeverWritesThePin) {
  td::token().pin = "493817";
  EXPECT_EQ(qorv_pkcs11_verify_pin("493817", 6), 0);
  EXPECT_NE(qorv_pkcs11_verify_pin("493818", 6), 0);
  for (const hostlog::Record& record : hostlog::captured()) {
    // 49381 is the common start of the right and the wrong PIN, so one search finds either of
    // them, in records of any tag.
    EXPECT_EQ(record.text.find("49381"), std::string::npos) << record.text;
  }
}

TEST_F(CardTest, VerifyPinNeverTurnsARefusalIntoSuccess) {
  // A vendor code above 2^32 has low 32 bits of zero; it must not read as an accepted PIN.
  td::fail(Fn::Login, CK_RV{1} << 32);
  EXPECT_EQ(qorv_pkcs11_verify_pin(kDoublePin.c_str(), kDoublePin.size()),
            static_cast<int>(CKR_VENDOR_DEFINED));
  td::fail(Fn::Initialize, CK_RV{1} << 32);
  // With C_Initialize refused the double stays uninitialised, and its answer to the later calls is
  // what comes back.
  EXPECT_EQ(qorv_pkcs11_verify_pin(kDoublePin.c_str(), kDoublePin.size()),
            static_cast<int>(CKR_CRYPTOKI_NOT_INITIALIZED));
  EXPECT_EQ(td::count(Fn::GetSlotList), 2);  // only the first check got past C_Initialize
}

}  // namespace
