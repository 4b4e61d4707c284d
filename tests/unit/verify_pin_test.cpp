/*
 * Drives qorv_pkcs11_verify_pin through accepted, wrong and unusable logins, and checks its result
 * together with the log and the journal of module calls. A check that gets past the arguments
 * opens the module, logs in and tears everything down again, whatever the login answered. Failures
 * are scripted into the double before the call.
 */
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
  clear_log();
  EXPECT_EQ(qorv_pkcs11_verify_pin(kDoublePin.c_str(), 0), 1);
  EXPECT_EQ(log_lines(),
            Lines({"D qorv_pkcs11_verify_pin: ",
                   "D qorv_pkcs11_verify_pin: Error: pin_length is ZERO, returning back"}));
  // The journal covers both calls above, so neither refusal reached even C_Initialize.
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
  EXPECT_EQ(td::calls(),
            std::vector<Fn>({Fn::Initialize, Fn::GetSlotList, Fn::GetSlotList, Fn::OpenSession,
                             Fn::Login, Fn::Logout, Fn::CloseSession, Fn::Finalize}));
  EXPECT_FALSE(td::initialized());
}

TEST_F(CardTest, VerifyPinLogsTheAttemptsLeftAfterAWrongPin) {
  EXPECT_EQ(qorv_pkcs11_verify_pin("9999", 4), static_cast<int>(CKR_PIN_INCORRECT));
  // CKR_PIN_INCORRECT is 160. teardown_lines(false) leaves out the success report of C_Logout,
  // since nobody was logged in.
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

TEST_F(CardTest, VerifyPinShowsOnlyTheLowFourBitsOfTheDeviceError) {
  // 0x13 has the low four bits 3, whereas the whole value would be shown as 19.
  td::token().device_error = 0x13;
  EXPECT_EQ(qorv_pkcs11_verify_pin("0000", 4), static_cast<int>(CKR_PIN_INCORRECT));
  EXPECT_THAT(log_lines(),
              ::testing::Contains("W qorv_pkcs11_verify_pin: You have 3 more card PIN attempts"));
}

TEST_F(CardTest, VerifyPinSkipsTheAttemptsLineWhenTheSessionCannotBeRead) {
  // The attempts are read through this call after the refused login; its own error must not
  // replace the PIN error in the result.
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
  // Only the last five calls are compared; the ones before them belong to initialisation and the
  // slot lookup.
  const std::vector<Fn> tail(calls.end() - 5, calls.end());
  EXPECT_EQ(tail, std::vector<Fn>(
                      {Fn::Login, Fn::GetSessionInfo, Fn::Logout, Fn::CloseSession, Fn::Finalize}));
  // Visits the four calls before Finalize, which takes no session handle.
  for (std::size_t i = td::journal().size() - 5; i + 1 < td::journal().size(); ++i) {
    EXPECT_EQ(td::journal()[i].args.at(0), kNoHandle);
  }
  EXPECT_FALSE(td::initialized());
  EXPECT_EQ(log_lines().back(), "D qorv_pkcs11_verify_pin...Done");
}

TEST_F(CardTest, VerifyPinNeverWritesThePin) {
  td::token().pin = "493817";
  EXPECT_EQ(qorv_pkcs11_verify_pin("493817", 6), 0);
  // Differs from the right PIN only in its last digit, so a search for the common start "49381"
  // finds either PIN in the log.
  EXPECT_NE(qorv_pkcs11_verify_pin("493818", 6), 0);
  // Looks through the records of every tag, where log_lines() would keep just one.
  for (const hostlog::Record& record : hostlog::captured()) {
    EXPECT_EQ(record.text.find("49381"), std::string::npos) << record.text;
  }
}

TEST_F(CardTest, VerifyPinNeverTurnsARefusalIntoSuccess) {
  // A vendor code above 2^32 has low 32 bits of zero; it must not read as an accepted PIN.
  td::fail(Fn::Login, CK_RV{1} << 32);
  // A plain cast of 2^32 to a 32-bit int would give 0, the value that means success.
  EXPECT_EQ(qorv_pkcs11_verify_pin(kDoublePin.c_str(), kDoublePin.size()),
            static_cast<int>(CKR_VENDOR_DEFINED));
  td::fail(Fn::Initialize, CK_RV{1} << 32);
  EXPECT_EQ(qorv_pkcs11_verify_pin(kDoublePin.c_str(), kDoublePin.size()),
            static_cast<int>(CKR_CRYPTOKI_NOT_INITIALIZED));
  // One check that passes C_Initialize asks twice, for the count and for the list.
  EXPECT_EQ(td::count(Fn::GetSlotList), 2);  // only the first check got past C_Initialize
}

}  // namespace
