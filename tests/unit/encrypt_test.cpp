/*
 * Runs encryption, which is a private-key signature, against the token double. The operation logs
 * in, finds the key, reads its modulus to learn the signature length, checks that the data fit,
 * and then signs. The tests follow that path: mechanisms and lengths, the full log of one success,
 * and a table of failures at each stage. They also pin the module calls made when the modulus
 * cannot be read, and that no log record contains the PIN.
 */
#include "cipher_support.h"

namespace {

using td::Fn;

const std::string kName = "qorv_pkcs11_encrypt";
const std::string kStep = "pkcs11_key_getattr_bn";

class EncryptTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    // Stores 257 bytes, of which 256 are significant, so a test on this token notices if the
    // stored length is used as the signature length.
    fresh_token(modulus_of(256, 1));
  }
  // A token with the key "alice" of the given modulus, and a certificate.
  void fresh_token(const td::Bytes& modulus) {
    td::reset();
    td::add_certificate("cert-only", td::bytes_of("certificate"));
    key_ = td::add_private_key("alice", modulus);
    clear_log();
  }
  CK_OBJECT_HANDLE key_ = 0;
};

TEST_F(EncryptTest, SignsWithTheMechanismOfThePaddingAndTheModulusLength) {
  struct Case {
    bool padding;
    td::Bytes modulus;
    std::size_t data;
    CK_ULONG siglen;
  };
  // Padding takes at least 11 bytes of the modulus length, so the padded cases use the longest
  // data that fit: 256 - 11 = 245 and 512 - 11 = 501. Raw data may fill the modulus, as 256 of 256
  // does.
  const Case cases[] = {
      {true, modulus_of(256, 1), 245, 256},  // the stored leading zero does not count
      {false, modulus_of(256), 256, 256},
      {true, modulus_of(512), 501, 512},  // a 4096-bit key
      {false, modulus_of(512, 2), 1, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modulus.size());
    // Replaces the token from `SetUp`, so that `key_`, the journal and the log belong to this case
    // alone.
    fresh_token(c.modulus);
    CipherArgs args;
    args.padding = c.padding;
    args.set_in(td::Bytes(c.data, 0x42));
    EXPECT_EQ(args.encrypt(), 0);
    EXPECT_EQ(args.output(), td::Bytes(c.siglen, 0x5A));
    const td::Call& init = last(Fn::SignInit);
    EXPECT_EQ(init.args, std::vector<CK_ULONG>(
                             {0x1001, c.padding ? CKM_RSA_PKCS : CKM_RSA_X_509, 0, 0, key_}));
    const td::Call& sign = last(Fn::Sign);
    // The last number is the in/out length given to C_Sign. It is the significant length: for
    // `modulus_of(512, 2)` 514 bytes are stored, yet 512 is passed.
    EXPECT_EQ(sign.args, std::vector<CK_ULONG>({0x1001, c.data, 1, c.siglen}));
    EXPECT_EQ(sign.bytes, args.in);
    EXPECT_EQ(last_calls(3), std::vector<Fn>({Fn::Logout, Fn::CloseSession, Fn::Finalize}));
    EXPECT_EQ(log_lines().back(), "D " + kName + ": Encrypted size: " + std::to_string(c.siglen));
  }
}

TEST_F(EncryptTest, WritesEveryStepOfASuccessfulSigning) {
  CipherArgs args;
  ASSERT_EQ(args.encrypt(), 0);
  EXPECT_EQ(log_lines(), join({{"D " + kName + ": "},
                               login_lines(kName),
                               key_found_lines("alice", key_),
                               {"D After read private key", "D " + kStep + ": ",
                                "D " + kStep + ": Calling C_GetAttributeValue"},
                               report_ok("PKCS11 C_GetAttributeValue"),
                               {"D " + kStep + ": ret: 1", "D " + kName + ": siglen = 256",
                                "D " + kName + ": sig size = 256"},
                               report_ok("C_SignInit"),
                               report_ok("C_Sign"),
                               {"D " + kName + ": siglen at the end= 256",
                                "D " + kName + ": sig size at the end= 256"},
                               teardown_lines(true),
                               {"D " + kName + ": Encrypted size: 256"}}));
  const auto& journal = td::journal();
  // Collects the attribute of each read in call order, to show how the modulus is fetched.
  std::vector<td::Attr> reads;
  for (const td::Call& call : journal) {
    if (call.fn == Fn::GetAttributeValue) {
      reads.push_back(call.attrs.at(0));
    }
  }
  ASSERT_EQ(reads.size(), 2u);  // the length first, then the 257 stored bytes
  EXPECT_EQ(reads[0].type, CKA_MODULUS);
  // A read without a value buffer asks only how long the attribute is; the second read then brings
  // a buffer of exactly that size.
  EXPECT_FALSE(reads[0].has_value);
  EXPECT_EQ(reads[0].length, 0u);
  EXPECT_TRUE(reads[1].has_value);
  EXPECT_EQ(reads[1].length, 257u);
}

TEST_F(EncryptTest, FailedSignInitStillLeavesTheRefusalToSign) {
  td::fail(Fn::SignInit, CKR_FUNCTION_FAILED);
  CipherArgs args;
  // The result is that of C_Sign, which is still called after the refused Init, and not
  // CKR_FUNCTION_FAILED. The log reports both refusals, and 145 is the decimal form of the second.
  EXPECT_EQ(args.encrypt(), static_cast<int>(CKR_OPERATION_NOT_INITIALIZED));
  EXPECT_EQ(td::count(Fn::Sign), 1);
  EXPECT_TRUE(has_run(log_lines(), join({report_fail("Function failed"),
                                         report_fail("Operation not initialized"),
                                         {"E " + kName + ": C_Sign failed!!, ret = 145"}})));
  EXPECT_EQ(args.out_len, 0u);
}

void set_modulus(const td::Bytes& modulus) {
  // Holds because `fresh_token` adds the certificate first and the key after it; another object
  // added later would receive the modulus instead.
  td::token().objects.back().modulus = modulus;  // the key is the last object
}

TEST_F(EncryptTest, EveryFailureLeavesNoOutputAndNoSession) {
  struct Case {
    const char* name;
    // Gets the arguments as well, since some failures come from the call and others from the
    // token, which is reached through the double's global state.
    void (*spoil)(CipherArgs&);  // the token or the call
    int result;
    bool signs;  // C_SignInit is called
    Lines run;   // lines the failure writes, in a row
  };
  const std::string error_line = "E " + kName + ": Error: ";
  // The modulus takes two C_GetAttributeValue calls, the length and then the value. A script with
  // a final 2 therefore strikes the second read.
  const Case cases[] = {
      {"wrong PIN",
       [](CipherArgs&) { td::token().pin = "9999"; },
       0xA0,
       false,
       {"E " + kName + ": Error: Engine login failed, returning back!!",
        "W " + kName + ": You have 2 more card PIN attempts"}},
      {"unknown alias",
       [](CipherArgs& args) { args.set_alias("carol"); },
       0x60,
       false,
       {"D After read private key", "D " + kName + ": Error: Private key returned is null"}},
      {"certificate only",
       [](CipherArgs& args) { args.set_alias("cert-only"); },
       0x60,
       false,
       {"D " + kName + ": Error: Private key returned is null"}},
      {"no modulus",
       [](CipherArgs&) { set_modulus({}); },
       0x12,
       false,
       {"D " + kStep + ": ret: 0",
        "D " + kName + ": Encrypt pkcs11_key_getattr_bn ret -1, n is NULL",
        "D close_session: Calling C_CloseSession"}},
      {"modulus length 0",
       [](CipherArgs&) { td::answer(Fn::GetAttributeValue, 0); },
       0x06,
       false,
       {"D " + kStep + ": ret: 0"}},
      {"modulus read refused",
       [](CipherArgs&) { td::fail(Fn::GetAttributeValue, CKR_DEVICE_ERROR, 2); },
       0x30,
       false,
       {"D " + kStep + ": ret: 0"}},
      {"second modulus read claiming more than its buffer",
       [](CipherArgs&) { td::answer(Fn::GetAttributeValue, 4096, 2); },
       0x06,
       false,
       {"D " + kStep + ": ret: 0"}},
      {"modulus of zero",
       [](CipherArgs&) { set_modulus(td::Bytes(256, 0)); },
       0x06,
       false,
       {"D " + kStep + ": ret: 0"}},
      {"modulus beyond 4096 bits",
       [](CipherArgs&) { set_modulus(modulus_of(513)); },
       0x62,
       false,
       {error_line + "modulus of 513 bytes is longer than 512, returning back"}},
      {"raw data longer than the modulus",
       [](CipherArgs& args) {
         // Without padding the limit is the modulus length itself, so 257 is the first length
         // refused for 256 bytes. With padding, 246 is the first, one more than 245.
         args.padding = false;
         args.set_in(td::Bytes(257, 0x42));
       },
       0x21,
       false,
       {error_line + "257 bytes of data do not fit a modulus of 256 bytes, returning back"}},
      {"padded data without room for the padding",
       [](CipherArgs& args) { args.set_in(td::Bytes(246, 0x42)); },
       0x21,
       false,
       {error_line + "246 bytes of data do not fit a modulus of 256 bytes, returning back"}},
      {"padded data of a tiny modulus",
       [](CipherArgs& args) {
         // This modulus is shorter than the padding alone. A limit computed as 8 - 11 in unsigned
         // arithmetic would wrap round to a huge number and let the single byte through.
         set_modulus(modulus_of(8));
         args.set_in({0x42});
       },
       0x21,
       false,
       {error_line + "1 bytes of data do not fit a modulus of 8 bytes, returning back"}},
      {"signing refused",
       [](CipherArgs&) { td::fail(Fn::Sign, CKR_DEVICE_ERROR); },
       0x30,
       true,
       {"E " + kName + ": C_Sign failed!!, ret = 48"}},
      // Its low 32 bits are zero; the refusal must not read as success.
      {"signing refused with a vendor code above 2^32",
       [](CipherArgs&) { td::fail(Fn::Sign, CK_RV{1} << 32); },
       static_cast<int>(CKR_VENDOR_DEFINED),
       true,
       {"E " + kName + ": C_Sign failed!!, ret = 0"}},
      {"short signature",
       [](CipherArgs&) { td::answer(Fn::Sign, 255); },
       0x06,
       true,
       {"D " + kName + ": siglen at the end= 255", "D " + kName + ": sig size at the end= 256"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_token(modulus_of(256));
    CipherArgs args;
    // Runs after the token and the arguments exist, because it may change either of them.
    c.spoil(args);
    EXPECT_EQ(args.encrypt(), c.result);
    EXPECT_EQ(args.out_len, 0u);
    EXPECT_TRUE(has_run(log_lines(), c.run));
    // Separates refusals made before signing, such as data that do not fit, from those of the
    // signing itself.
    EXPECT_EQ(td::count(Fn::SignInit), c.signs ? 1 : 0);
    EXPECT_EQ(td::calls().back(), Fn::Finalize);
    EXPECT_EQ(td::open_sessions(), 0);
    EXPECT_FALSE(td::initialized());
    // Once logged in, the teardown ends with the size line.
    const bool logged_in = c.result != 0xA0;
    // Compares two truths: the size line must be last in every case that got past the login, and
    // must not be last after the wrong PIN, the one case with 0xA0.
    EXPECT_EQ(log_lines().back() == "D " + kName + ": Encrypted size: 0", logged_in);
  }
}

TEST_F(EncryptTest, UnreadableModulusClosesTheSessionBeforeTheTeardown) {
  fresh_token({});
  CipherArgs args;
  EXPECT_EQ(args.encrypt(), static_cast<int>(CKR_ATTRIBUTE_TYPE_INVALID));
  // An empty modulus fails at the first read, so there is no second one. The session is then
  // closed on the spot, and the teardown still logs out, closes and finalizes, which gives two
  // CloseSession calls.
  EXPECT_EQ(last_calls(5), std::vector<Fn>({Fn::GetAttributeValue, Fn::CloseSession, Fn::Logout,
                                            Fn::CloseSession, Fn::Finalize}));
}

TEST_F(EncryptTest, NeverWritesThePin) {
  // The token's PIN and the argument's must change together, as `CipherArgs` starts with
  // `kDoublePin`.
  td::token().pin = "493817";
  CipherArgs right;
  right.set_pin("493817");
  EXPECT_EQ(right.encrypt(), 0);
  EXPECT_EQ(right.decrypt(), 0);
  CipherArgs wrong;
  wrong.set_pin("493818");
  EXPECT_NE(wrong.encrypt(), 0);
  EXPECT_NE(wrong.decrypt(), 0);
  for (const hostlog::Record& record : hostlog::captured()) {
    // The two PINs share their first five digits, so one search finds either of them, even if the
    // last digit were cut off.
    EXPECT_EQ(record.text.find("49381"), std::string::npos) << record.text;
  }
}

}  // namespace
