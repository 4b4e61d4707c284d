/*
 * Runs decryption against the token double and checks what it returns, logs and asks of the
 * module. A fresh token with one key and one certificate is made for each case, then a
 * `CipherArgs` is adjusted and sent. Success is compared with the whole log and the last module
 * calls. Failures are compared with a characteristic run of lines, and must still end in Finalize
 * with no session open.
 */
#include "cipher_support.h"

namespace {

using td::Fn;

const std::string kName = "qorv_pkcs11_decrypt";

class DecryptTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    fresh_token();
  }
  // A token with the key "alice", whose decryption gives "the message", and a certificate.
  void fresh_token() {
    td::reset();
    // No private key carries this label, so a lookup under it must end like one for an unknown
    // alias, with 0x60.
    td::add_certificate("cert-only", td::bytes_of("certificate"));
    key_ = td::add_private_key("alice", modulus_of(256), td::bytes_of("the message"));
    // The log has to start empty, because the success test compares all of it.
    clear_log();
  }
  CK_OBJECT_HANDLE key_ = 0;
};

TEST_F(DecryptTest, DecryptsWithTheMechanismOfThePaddingAndTearsDown) {
  for (const bool padding : {true, false}) {
    SCOPED_TRACE(padding);
    // The second round needs its own token: the log is compared whole, and `key_` must be the
    // handle of the key now in place.
    fresh_token();
    CipherArgs args;
    args.padding = padding;
    args.set_in(td::Bytes(256, 0x42));
    EXPECT_EQ(args.decrypt(), 0);
    EXPECT_EQ(args.output(), td::bytes_of("the message"));
    EXPECT_EQ(log_lines(), join({login_lines(kName),
                                 key_found_lines("alice", key_),
                                 {"D After read private key"},
                                 report_ok("C_DecryptInit"),
                                 report_ok("C_Decrypt"),
                                 teardown_lines(true)}));
    const auto& journal = td::journal();
    // Counted from the end: the teardown makes the last three calls (logout, close, finalize), so
    // the operation is fourth from last and its Init fifth.
    const td::Call& init = journal[journal.size() - 5];
    const td::Call& decrypt = journal[journal.size() - 4];
    ASSERT_EQ(init.fn, Fn::DecryptInit);
    // session, mechanism, no parameter, parameter length 0, the key
    EXPECT_EQ(init.args,
              std::vector<CK_ULONG>({0x1001, padding ? CKM_RSA_PKCS : CKM_RSA_X_509, 0, 0, key_}));
    ASSERT_EQ(decrypt.fn, Fn::Decrypt);
    // the in/out length is the ciphertext's, not the size of the caller's area
    EXPECT_EQ(decrypt.args, std::vector<CK_ULONG>({0x1001, 256, 1, 256}));
    EXPECT_EQ(decrypt.bytes, args.in);
    EXPECT_EQ(last_calls(3), std::vector<Fn>({Fn::Logout, Fn::CloseSession, Fn::Finalize}));
  }
}

TEST_F(DecryptTest, EveryFailureLeavesNoOutputAndNoSession) {
  struct Case {
    const char* name;
    // A plain function pointer, so a setup captures nothing and works only on the global state of
    // the double.
    void (*setup)();
    const char* alias;
    int result;
    Lines run;  // lines the failure writes, in a row
  };
  const Case cases[] = {
      {"wrong PIN",
       [] { td::token().pin = "9999"; },
       "alice",
       0xA0,
       {"D engine_login: ret: 160", "E " + kName + ": Error: Engine login failed, returning back!!",
        "W " + kName + ": You have 2 more card PIN attempts"}},
      {"no token",
       [] { td::token().slots.clear(); },
       "alice",
       0xB3,
       {"E " + kName + ": Error: Engine login failed, returning back!!"}},
      {"unknown alias",
       [] {},
       "carol",
       0x60,
       {"D After read private key", "D " + kName + ": Error: Private key returned is null"}},
      {"certificate only",
       [] {},
       "cert-only",
       0x60,
       {"D " + kName + ": Error: Private key returned is null"}},
      {"DecryptInit refused",
       [] { td::fail(Fn::DecryptInit, CKR_MECHANISM_INVALID); },
       "alice",
       0x70,
       {"E " + kName + ": C_DecryptInit failed!!"}},
      {"Decrypt refused", [] { td::fail(Fn::Decrypt, CKR_ENCRYPTED_DATA_INVALID); }, "alice", 0x40,
       join({report_fail("Encrypted data invalid"),
             {"E " + kName + ": C_Decrypt failed, ret = 64!!"}})},
      {"more plaintext than ciphertext",
       [] { td::answer(Fn::Decrypt, 257); },
       "alice",
       0x06,
       {"E " + kName + ": Error: card returned 257 bytes for 32, returning back"}},
      // Its low 32 bits are zero; the refusal must not read as success.
      {"Decrypt refused with a vendor code above 2^32",
       [] { td::fail(Fn::Decrypt, CK_RV{1} << 32); },
       "alice",
       static_cast<int>(CKR_VENDOR_DEFINED),
       {"E " + kName + ": C_Decrypt failed, ret = 0!!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_token();
    // Must come after `fresh_token`, which resets the double and would drop what the setup
    // scripted.
    c.setup();
    clear_log();
    // The default input is 32 bytes, which is where the "257 bytes for 32" line gets its second
    // number.
    CipherArgs args;
    args.set_alias(c.alias);
    // For the refusal with 2^32 the log line shows 0, so only this comparison proves that the
    // caller gets a failure code.
    EXPECT_EQ(args.decrypt(), c.result);
    // `out_len` starts at 77, so 0 shows that the operation itself cleared it.
    EXPECT_EQ(args.out_len, 0u);
    EXPECT_TRUE(has_run(log_lines(), c.run));
    EXPECT_EQ(td::calls().back(), Fn::Finalize);
    EXPECT_EQ(td::open_sessions(), 0);
    EXPECT_FALSE(td::initialized());
  }
}

TEST_F(DecryptTest, RepeatedDecryptionsLeaveNothingOpen) {
  for (int i = 0; i < 3; ++i) {
    CipherArgs args;
    EXPECT_EQ(args.decrypt(), 0);
    EXPECT_EQ(td::open_sessions(), 0);
    EXPECT_FALSE(td::logged_in());
  }
  // Every decryption starts and ends the module by itself, hence one pair of calls for each of the
  // three rounds.
  EXPECT_EQ(td::count(Fn::Initialize), 3);
  EXPECT_EQ(td::count(Fn::Finalize), 3);
}

}  // namespace
