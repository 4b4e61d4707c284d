// The secrets that pass through the natives are wiped before their memory is let go, on the
// way that succeeds and on the ways that are refused: the PIN copy that C_Login reads, the
// UTF-16 copy it was made from, the copy of the data, and the output area that the card wrote
// the plaintext (or the signature) into. Each buffer is the one the token double or the fake
// JNI environment saw in use, matched by address with what wipe_bytes zeroed (wipe_observer.h).
#include <optional>

#include "cipher_support.h"
#include "fake_jni_env.h"
#include "jni/jni_bridge.h"
#include "wipe_observer.h"

namespace {

using td::Fn;

// The journal's index of the latest call of `fn`.
std::size_t index_of(const td::Call& call) {
  return static_cast<std::size_t>(&call - td::journal().data());
}

// The PIN bytes the module was given at the latest login were wiped after that login.
void expect_login_pin_wiped(const std::string& pin) {
  const td::Call& login = last(Fn::Login);
  ASSERT_EQ(login.bytes, td::bytes_of(pin));
  EXPECT_EQ(wipes::first_wipe(login.in, login.args.at(3), wipes::after_call(index_of(login))), "")
      << "the PIN copy that C_Login read";
}

// The latest C_Decrypt or C_Sign: its input copy and the output it wrote were wiped after it.
void expect_crypt_buffers_wiped(Fn fn, std::size_t written) {
  const td::Call& call = last(fn);
  const std::size_t from = wipes::after_call(index_of(call));
  EXPECT_EQ(call.written, written);
  EXPECT_EQ(wipes::first_wipe(call.in, call.args.at(1), from), "") << "the data copy";
  EXPECT_EQ(wipes::first_wipe(call.out, call.written, from), "") << "the output area";
}

// Every string the native copied out of Java (as UTF-16) was wiped after the copy.
void expect_string_copies_wiped(const fakejni::Env& env, std::size_t strings) {
  ASSERT_EQ(env.string_copies.size(), strings);
  for (const fakejni::Region& copy : env.string_copies) {
    EXPECT_EQ(wipes::first_wipe(copy.begin, copy.size, copy.wipes_before), "")
        << "a UTF-16 copy of " << copy.size << " bytes";
  }
}

using Native = jbyteArray (*)(JNIEnv*, jobject, jstring, jbyteArray, jstring, jboolean);

struct CipherNative {
  const char* name;
  Native native;
  Fn crypt;
  std::size_t output;  // what the card writes: some plaintext, or a signature of the modulus
};
const CipherNative kCipherNatives[] = {{"decrypt", native_decrypt, Fn::Decrypt, 40},
                                       {"encrypt", native_encrypt, Fn::Sign, 256}};

// Sixty bytes of data: no size of the strings' buffers, so that the plain build's malloc does
// not put the data where a string was.
const std::vector<jbyte> kData(60, 0x21);

// A fresh token whose key "alice" (2048 bits) makes the card write `op.output` bytes of 0x5C.
void fresh_token(const CipherNative& op) {
  td::reset();
  td::add_private_key("alice", modulus_of(256), td::Bytes(op.output, 0x5C));
  wipes::clear();
}

// Runs the native with alias "alice", kData and `pin`; the bytes it gives.
std::vector<jbyte> run(const CipherNative& op, fakejni::Env& env, const std::string& pin) {
  const jbyteArray out = op.native(env.get(), nullptr, env.string(u"alice"), env.byte_array(kData),
                                   env.string(pin), JNI_TRUE);
  if (out == nullptr) {
    ADD_FAILURE() << op.name << " gave null";
    return {};
  }
  return fakejni::bytes_of(out);
}

class WipeTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    wipes::clear();
  }
};

TEST_F(WipeTest, VerifyPinWipesBothCopiesOfTheRightPinAndOfAWrongOne) {
  td::token().pin = "2468";
  for (const std::string pin : {"2468", "1357"}) {
    SCOPED_TRACE(pin);
    wipes::clear();
    fakejni::Env env;
    const jlong result = native_verify_pin(env.get(), nullptr, env.string(pin));
    EXPECT_EQ(result, pin == "2468" ? 0 : static_cast<jlong>(CKR_PIN_INCORRECT));
    expect_login_pin_wiped(pin);
    expect_string_copies_wiped(env, 1);
  }
}

TEST_F(WipeTest, CipherNativesWipeThePinTheDataAndWhatTheCardWrote) {
  for (const CipherNative& op : kCipherNatives) {
    SCOPED_TRACE(op.name);
    fresh_token(op);
    fakejni::Env env;
    EXPECT_EQ(run(op, env, kDoublePin), std::vector<jbyte>(op.output, 0x5C));
    expect_login_pin_wiped(kDoublePin);
    expect_crypt_buffers_wiped(op.crypt, op.output);
    expect_string_copies_wiped(env, 2);
  }
}

TEST_F(WipeTest, OutputThatTheOperationRefusesAfterTheCardWroteItIsWipedToo) {
  for (const CipherNative& op : kCipherNatives) {
    SCOPED_TRACE(op.name);
    fresh_token(op);
    td::answer(op.crypt, 600);  // more than the area holds: the operation refuses the answer
    fakejni::Env env;
    EXPECT_TRUE(run(op, env, kDoublePin).empty());
    expect_login_pin_wiped(kDoublePin);
    expect_crypt_buffers_wiped(op.crypt, op.output);
  }
}

TEST_F(WipeTest, CipherNativesWipeAWrongPin) {
  for (const CipherNative& op : kCipherNatives) {
    SCOPED_TRACE(op.name);
    fresh_token(op);
    fakejni::Env env;
    EXPECT_TRUE(run(op, env, "9999").empty());
    expect_login_pin_wiped("9999");
    expect_string_copies_wiped(env, 2);
    EXPECT_EQ(td::count(op.crypt), 0);
  }
}

// CardKeys.transform: the user PIN to the user's login, the key's own PIN to the key's; which
// login was refused in the outcome; both PINs' copies wiped. Without a PIN of its own the key's
// login sends the user PIN, of which no second copy is made.
TEST_F(WipeTest, TransformSendsEachPinToItsLoginTellsWhichWasRefusedAndWipesBoth) {
  const struct {
    const char* what;
    std::string user;
    std::optional<std::string> own;  // none: the key's login gets the user PIN
    jlong result;
    jlong refused;  // 0, 1 (the user's login), 2 (the key's)
  } cases[] = {
      {"both right", kDoublePin, "8642", 0, 0},
      {"the key's own PIN wrong", kDoublePin, "1111", static_cast<jlong>(CKR_PIN_INCORRECT), 2},
      {"no own PIN: the user's sent", kDoublePin, std::nullopt,
       static_cast<jlong>(CKR_PIN_INCORRECT), 2},
      {"the user PIN wrong", "9999", "8642", static_cast<jlong>(CKR_PIN_INCORRECT), 1},
  };
  for (const auto& c : cases) {
    for (const bool decrypt : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (decrypt ? ", decrypt" : ", sign"));
      td::reset();
      const CK_OBJECT_HANDLE key =
          td::add_private_key("alice", modulus_of(256), td::Bytes(256, 0x5C));
      td::set_attribute(key, CKA_ALWAYS_AUTHENTICATE, {CK_TRUE});
      td::set_own_pin(key, "8642");
      wipes::clear();
      fakejni::Env env;
      const jlongArray outcome = env.long_array(2);
      const jbyteArray out = native_transform(
          env.get(), nullptr, env.string(u"alice"), env.byte_array(std::vector<jbyte>(256, 1)),
          env.char_array(std::u16string(c.user.begin(), c.user.end())),
          c.own ? env.char_array(std::u16string(c.own->begin(), c.own->end())) : nullptr,
          decrypt ? JNI_TRUE : JNI_FALSE, JNI_FALSE, outcome);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(fakejni::longs_of(outcome), (std::vector<jlong>{c.result, c.refused}));
      EXPECT_EQ(fakejni::bytes_of(out).size(), c.result == 0 ? 256u : 0u);
      std::vector<td::Bytes> sent;
      for (const td::Call& call : td::journal()) {
        if (call.fn == Fn::Login) {
          sent.push_back(call.bytes);
          EXPECT_EQ(wipes::first_wipe(call.in, call.args.at(3), wipes::after_call(index_of(call))),
                    "")
              << "a PIN copy that C_Login read";
        }
      }
      std::vector<td::Bytes> expected{td::bytes_of(c.user)};
      if (c.refused != 1) {
        expected.push_back(td::bytes_of(c.own.value_or(c.user)));
      }
      EXPECT_EQ(sent, expected);
      ASSERT_EQ(env.char_array_copies.size(), c.own ? 2u : 1u);
      for (const fakejni::Region& copy : env.char_array_copies) {
        EXPECT_EQ(wipes::first_wipe(copy.begin, copy.size, copy.wipes_before), "");
      }
    }
  }
}

TEST_F(WipeTest, TransformWithoutAnOutcomeArrayTouchesNoCard) {
  fakejni::Env env;
  for (const jlongArray outcome : {static_cast<jlongArray>(nullptr), env.long_array(1)}) {
    const jbyteArray out =
        native_transform(env.get(), nullptr, env.string(u"alice"), env.byte_array(kData),
                         env.char_array(u"1234"), nullptr, JNI_TRUE, JNI_FALSE, outcome);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(fakejni::bytes_of(out).empty());
  }
  EXPECT_TRUE(td::journal().empty());
}

}  // namespace
