// Keys that must be authenticated for each use (CKA_ALWAYS_AUTHENTICATE): the module refuses
// their operation with CKR_USER_NOT_LOGGED_IN, which ends it; the operation is started again,
// the user logs in for it as CKU_CONTEXT_SPECIFIC with the same PIN right after the Init, and
// it is made once more. Once only, and only for such a key.
#include <functional>

#include "cipher_support.h"

namespace {

using td::Fn;

// Decryption and encryption, which differ in their operation's calls and lines.
struct Op {
  const char* name;
  Fn init;
  Fn operation;
  const char* init_report;
  int (*run)(CipherArgs&);
  td::Bytes output;  // what the double's key gives on success
  Lines failed(int code) const {
    return {operation == Fn::Decrypt
                ? "E qorv_pkcs11_decrypt: C_Decrypt failed, ret = " + std::to_string(code) + "!!"
                : "E qorv_pkcs11_encrypt: C_Sign failed!!, ret = " + std::to_string(code)};
  }
};
void PrintTo(const Op& op, std::ostream* os) {
  *os << op.name;
}

const Op kDecrypt{"qorv_pkcs11_decrypt",
                  Fn::DecryptInit,
                  Fn::Decrypt,
                  "C_DecryptInit",
                  [](CipherArgs& args) { return args.decrypt(); },
                  td::bytes_of("the message")};
const Op kEncrypt{"qorv_pkcs11_encrypt",
                  Fn::SignInit,
                  Fn::Sign,
                  "C_SignInit",
                  [](CipherArgs& args) { return args.encrypt(); },
                  td::Bytes(256, 0x5A)};

const std::string kStep = "D engine_context_login: ";

// The lines of a successful retry, from the refused operation's report to the second one's.
Lines retry_lines(const Op& op, const std::string& operation_report) {
  return join(
      {report_fail("User not logged in"),
       {kStep, kStep + "CKA_ALWAYS_AUTHENTICATE is set, calling " + op.init_report + " again"},
       report_ok(op.init_report),
       {kStep + "Calling C_Login, CKU_CONTEXT_SPECIFIC = 2", kStep + "ret: 0"},
       report_ok(operation_report)});
}

class ContextLoginTest : public CardTest, public ::testing::WithParamInterface<Op> {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    fresh_token(true);
  }
  // A token with the key "alice", marked or not, whose decryption gives "the message".
  void fresh_token(bool always_authenticate) {
    td::reset();
    key_ = td::add_private_key(
        "alice", modulus_of(256),
        GetParam().operation == Fn::Decrypt ? td::bytes_of("the message") : td::Bytes{});
    td::token().objects.back().attributes[CKA_ALWAYS_AUTHENTICATE] = {
        always_authenticate ? CK_TRUE : CK_FALSE};
    clear_log();
  }
  CK_OBJECT_HANDLE key_ = 0;
};

TEST_P(ContextLoginTest, RefusedOperationIsStartedAgainWithTheKeysOwnLogin) {
  const Op& op = GetParam();
  CipherArgs args;
  EXPECT_EQ(op.run(args), 0);
  EXPECT_EQ(args.output(), op.output);
  // Every line but the retry's is a line the operation writes without it.
  const std::string name = op.name;
  const std::string modulus = "D pkcs11_key_getattr_bn: ";
  const Lines expected =
      op.operation == Fn::Decrypt
          ? join({login_lines(name),
                  key_found_lines("alice", key_),
                  {"D After read private key"},
                  report_ok("C_DecryptInit"),
                  retry_lines(op, "C_Decrypt"),
                  teardown_lines(true)})
          : join({{"D " + name + ": "},
                  login_lines(name),
                  key_found_lines("alice", key_),
                  {"D After read private key", modulus, modulus + "Calling C_GetAttributeValue"},
                  report_ok("PKCS11 C_GetAttributeValue"),
                  {modulus + "ret: 1", "D " + name + ": siglen = 256",
                   "D " + name + ": sig size = 256"},
                  report_ok("C_SignInit"),
                  retry_lines(op, "C_Sign"),
                  {"D " + name + ": siglen at the end= 256",
                   "D " + name + ": sig size at the end= 256"},
                  teardown_lines(true),
                  {"D " + name + ": Encrypted size: 256"}});
  EXPECT_EQ(log_lines(), expected);
  // The Init, the refused operation, the key's attribute, the Init again, the login right
  // after it, the operation again; then the one logout of the teardown.
  const std::vector<Fn> calls = td::calls();
  const std::vector<Fn> retry = {
      op.init, op.operation, Fn::GetAttributeValue, op.init, Fn::Login, op.operation, Fn::Logout};
  EXPECT_NE(std::search(calls.begin(), calls.end(), retry.begin(), retry.end()), calls.end());
  const td::Call& attribute = last(Fn::GetAttributeValue);
  ASSERT_EQ(attribute.attrs.size(), 1u);
  EXPECT_EQ(attribute.attrs[0].type, CKA_ALWAYS_AUTHENTICATE);
  EXPECT_EQ(attribute.attrs[0].length, 1u);
  const td::Call& login = last(Fn::Login);
  EXPECT_EQ(login.args, std::vector<CK_ULONG>({0x1001, CKU_CONTEXT_SPECIFIC, 1, 4}));
  EXPECT_EQ(login.bytes, td::bytes_of(kDoublePin));
  EXPECT_EQ(last(op.init).args, std::vector<CK_ULONG>({0x1001, CKM_RSA_PKCS, 0, 0, key_}));
  EXPECT_EQ(td::count(Fn::Logout), 1);
  EXPECT_FALSE(td::initialized());
}

// With the PINs apart, the key's own login sends the key's PIN, or the user's when the caller
// gives none; the refused login is named, the user's or the key's.
TEST_P(ContextLoginTest, WithPinsApartTheKeysLoginSendsItsOwnAndTheRefusalIsNamed) {
  const Op& op = GetParam();
  const std::string own = "8642";
  const std::string wrong = "1111";
  const struct {
    const char* what;
    std::string user;
    const std::string* key;  // null: none given
    int result;
    RefusedLogin refused;
    std::string sent_last;
  } cases[] = {
      {"its own PIN", kDoublePin, &own, 0, RefusedLogin::kNone, own},
      {"none: the user's", kDoublePin, nullptr, static_cast<int>(CKR_PIN_INCORRECT),
       RefusedLogin::kKey, kDoublePin},
      {"a wrong own PIN", kDoublePin, &wrong, static_cast<int>(CKR_PIN_INCORRECT),
       RefusedLogin::kKey, wrong},
      {"a wrong user PIN", "9999", &own, static_cast<int>(CKR_PIN_INCORRECT), RefusedLogin::kUser,
       "9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_token(true);
    td::set_own_pin(key_, own);
    const td::Bytes in(32, 0x11);
    unsigned char out[kMaxRsaBlockBytes] = {};
    unsigned int out_len = 0;
    RefusedLogin refused = RefusedLogin::kNone;
    const OperationPins pins{c.user.c_str(), c.user.size(), c.key ? c.key->c_str() : nullptr,
                             c.key ? c.key->size() : 0};
    const int result = op.operation == Fn::Decrypt
                           ? qorv_pkcs11_decrypt_with_pins("alice", 5, in.data(), 32, pins, true,
                                                           out, &out_len, &refused)
                           : qorv_pkcs11_encrypt_with_pins("alice", 5, in.data(), 32, pins, true,
                                                           out, &out_len, &refused);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(last(Fn::Login).bytes, td::bytes_of(c.sent_last));
    EXPECT_EQ(td::own_tries_left(key_), c.refused == RefusedLogin::kKey ? 2 : 3);
    EXPECT_FALSE(td::initialized());
  }
}

// Each call logs in for its own operation: a second call does it all again.
TEST_P(ContextLoginTest, EveryCallLogsInForItsOperation) {
  const Op& op = GetParam();
  for (int call = 1; call <= 2; ++call) {
    CipherArgs args;
    EXPECT_EQ(op.run(args), 0) << call;
  }
  EXPECT_EQ(td::count(Fn::Login), 4);
  EXPECT_EQ(td::count(op.operation), 4);
}

// What ends the retry, and what a refusal of a key that asks for no login of its own leaves
// exactly as it was.
TEST_P(ContextLoginTest, EveryFailureEndsWithItsCodeAndNothingOpen) {
  const Op& op = GetParam();
  const std::string name = op.name;
  // Encryption reads the modulus (twice) before the key's attribute.
  const int attribute_read = op.operation == Fn::Sign ? 3 : 1;
  struct Case {
    const char* what;
    bool always_authenticate;
    int result;
    std::function<void()> script;
    Lines run;       // lines the failure writes, in a row
    int logins;      // C_Login calls, the user's included
    int operations;  // calls of the operation
  };
  const Case cases[] = {
      {"the key's login refused: a PIN refusal, with the attempts left",
       true,
       0xA0,
       [] { td::fail(Fn::Login, CKR_PIN_INCORRECT, 2); },
       {kStep + "ret: 160", "E " + name + ": Error: Engine login failed, returning back!!",
        "W " + name + ": You have 3 more card PIN attempts"},
       2,
       1},
      {"the key's login finds the PIN locked",
       true,
       0xA4,
       [] { td::fail(Fn::Login, CKR_PIN_LOCKED, 2); },
       {kStep + "ret: 164", "E " + name + ": Error: Engine login failed, returning back!!"},
       2,
       1},
      {"the key's login refused for another reason: its code, no attempts",
       true,
       0x103,
       [] { td::fail(Fn::Login, CKR_USER_TYPE_INVALID, 2); },
       {kStep + "ret: 259", "E " + name + ": Error: Engine login failed, returning back!!",
        "E " + name + ": Error: login refused, not for the PIN: 0x00000103",
        "D engine_logout: Calling C_Logout"},
       2,
       1},
      {"the Init refused the second time", true, 0x32,
       [op] { td::fail(op.init, CKR_DEVICE_REMOVED, 2); },
       join({report_fail("Device removed"),
             {"E engine_context_login: " + std::string(op.init_report) + " returned 0x00000032"}}),
       1, 1},
      {"the operation refused again after the login: no second retry", true, 0x101,
       [op] { td::fail(op.operation, CKR_USER_NOT_LOGGED_IN, 2); },
       join({{kStep + "ret: 0"}, report_fail("User not logged in"), op.failed(257)}), 2, 2},
      {"the operation refused otherwise after the login", true, 0x30,
       [op] { td::fail(op.operation, CKR_DEVICE_ERROR, 2); },
       join({report_fail("Device error"), op.failed(48)}), 2, 2},
      {"the attribute cannot be read: the refusal stands", true, 0x101,
       [attribute_read] { td::fail(Fn::GetAttributeValue, CKR_DEVICE_ERROR, attribute_read); },
       join({report_fail("User not logged in"), op.failed(257)}), 1, 1},
      // A failed read leaves garbage in the attribute's byte: it is not taken as true.
      {"the attribute read fails after writing garbage", true, 0x101,
       [attribute_read] {
         td::lie(td::Lie::kGarbageOutputs);
         td::fail(Fn::GetAttributeValue, CKR_GENERAL_ERROR, attribute_read);
       },
       join({report_fail("User not logged in"), op.failed(257)}), 1, 1},
      // A key without the attribute that is refused so: its lines are those of any refusal.
      {"a key that is not marked, refused as not logged in", false, 0x101,
       [op] { td::fail(op.operation, CKR_USER_NOT_LOGGED_IN); },
       join({report_fail("User not logged in"), op.failed(257)}), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_token(c.always_authenticate);
    c.script();
    CipherArgs args;
    EXPECT_EQ(op.run(args), c.result);
    EXPECT_EQ(args.out_len, 0u);
    const Lines lines = log_lines();
    EXPECT_TRUE(has_run(lines, c.run)) << ::testing::PrintToString(lines);
    EXPECT_EQ(td::count(Fn::Login), c.logins);
    EXPECT_EQ(td::count(op.operation), c.operations);
    if (c.result == 0x101) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), kStep), c.operations == 2 ? 1 : 0);
    }
    EXPECT_EQ(td::count(Fn::Logout), 1);
    EXPECT_EQ(td::calls().back(), Fn::Finalize);
    EXPECT_EQ(td::open_sessions(), 0);
    EXPECT_FALSE(td::logged_in());
  }
}

INSTANTIATE_TEST_SUITE_P(PrivateKeyOperations, ContextLoginTest,
                         ::testing::Values(kDecrypt, kEncrypt), [](const auto& info) {
                           return std::string(info.param.operation == Fn::Decrypt ? "Decrypt"
                                                                                  : "Encrypt");
                         });

}  // namespace
