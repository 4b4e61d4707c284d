#include <gmock/gmock.h>

#include "card/card_ops.h"
#include "softhsm_fixture.h"

namespace {

using ::testing::Contains;

class VerifyPinOnSoftHsm : public SoftHsmTest {
 protected:
  static void SetUpTestSuite() { provision(""); }  // the script's default PIN
  static void TearDownTestSuite() { remove_token(); }
};

TEST_F(VerifyPinOnSoftHsm, RightPinIsAccepted) {
  EXPECT_EQ(qorv_pkcs11_verify_pin(pin().c_str(), pin().size()), 0);
  EXPECT_EQ(e2e::log_texts().back(), "qorv_pkcs11_verify_pin...Done");
}

TEST_F(VerifyPinOnSoftHsm, WrongPinIsRefusedWithTheAttemptsLine) {
  const std::string wrong = pin() + "0";
  EXPECT_EQ(qorv_pkcs11_verify_pin(wrong.c_str(), wrong.size()),
            static_cast<int>(CKR_PIN_INCORRECT));
  // SoftHSM2 keeps no tries-left count in the device-error field.
  EXPECT_THAT(e2e::log_texts(),
              Contains("qorv_pkcs11_verify_pin: You have 0 more card PIN attempts"));
  EXPECT_EQ(qorv_pkcs11_verify_pin(pin().c_str(), pin().size()),
            0);  // and the card still takes the right one
}

TEST_F(VerifyPinOnSoftHsm, EmptyPinIsRefusedBeforeTheModule) {
  EXPECT_EQ(qorv_pkcs11_verify_pin("", 0), 1);
  EXPECT_EQ(e2e::log_texts(),
            std::vector<std::string>(
                {"qorv_pkcs11_verify_pin: ",
                 "qorv_pkcs11_verify_pin: Error: pin_length is ZERO, returning back"}));
}

class VerifyPinWithoutAToken : public SoftHsmTest {
 protected:
  static void SetUpTestSuite() { provision("--no-token"); }
  static void TearDownTestSuite() { remove_token(); }
};

TEST_F(VerifyPinWithoutAToken, ModuleRefusalIsTheResult) {
  // SoftHSM2 lists its spare uninitialised token, refuses to open a session on it, and then
  // refuses the login on the engine's all-ones handle.
  EXPECT_EQ(qorv_pkcs11_verify_pin(pin().c_str(), pin().size()),
            static_cast<int>(CKR_SESSION_HANDLE_INVALID));
  EXPECT_THAT(e2e::log_texts(), Contains("engine_init: Session is null"));
}

}  // namespace
