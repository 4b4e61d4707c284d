#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "card/card_ops.h"
#include "softhsm_fixture.h"

namespace {

class TokenInfoOnSoftHsm : public SoftHsmTest {
 protected:
  static void SetUpTestSuite() { provision("--token-label 'Qorv e2e'"); }
  static void TearDownTestSuite() { remove_token(); }
};

// The record of the first slot with a token as the module stand-in itself hands it out.
CK_TOKEN_INFO reported_by_token() {
  CK_TOKEN_INFO info{};
  EXPECT_EQ(QRV_C_Initialize(nullptr), CKR_OK);
  CK_ULONG count = 0;
  EXPECT_EQ(QRV_C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  std::vector<CK_SLOT_ID> slots(count);
  EXPECT_EQ(QRV_C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
  EXPECT_FALSE(slots.empty());
  if (!slots.empty()) {
    EXPECT_EQ(QRV_C_GetTokenInfo(slots[0], &info), CKR_OK);
  }
  EXPECT_EQ(QRV_C_Finalize(nullptr), CKR_OK);
  return info;
}

std::string text(const CK_UTF8CHAR* bytes, std::size_t width) {
  return {reinterpret_cast<const char*>(bytes), width};
}

TEST_F(TokenInfoOnSoftHsm, RecordEqualsWhatTheTokenReports) {
  const CK_TOKEN_INFO before = reported_by_token();
  const CK_TOKEN_INFO ours = qorv_pkcs11_get_token_info();
  // The operation finalises the module it initialised.
  EXPECT_EQ(QRV_C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  const CK_TOKEN_INFO after = reported_by_token();

  EXPECT_EQ(text(ours.label, 32), "Qorv e2e" + std::string(24, ' '));
  // Everything up to the clock is the token's, byte for byte; the clock runs between reads.
  EXPECT_EQ(std::memcmp(&ours, &before, offsetof(CK_TOKEN_INFO, utcTime)), 0);
  const std::string clock = text(ours.utcTime, 16);
  EXPECT_LE(text(before.utcTime, 16), clock);
  EXPECT_LE(clock, text(after.utcTime, 16));
  EXPECT_EQ(ours.ulSessionCount, CK_UNAVAILABLE_INFORMATION);
}

TEST_F(TokenInfoOnSoftHsm, SuccessfulReadIsDumpedTwice) {
  qorv_pkcs11_get_token_info();
  const std::vector<std::string> lines = e2e::log_texts();
  EXPECT_THAT(lines, ::testing::Contains("get_token_info : token info not null"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "print_token_info: Label: Q"), 2);
  EXPECT_EQ(lines.back(), "engine_finish: ret: 0");
}

}  // namespace
