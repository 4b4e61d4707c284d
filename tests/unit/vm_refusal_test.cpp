// The VM refuses to create an array or a string, as it does when the Java heap is exhausted:
// one table for the conversions and every native that makes one. Each gives null at once,
// with OutOfMemoryError left to the VM, and copies nothing into an array it did not get. A
// native refused its first array (the empty result it keeps ready) returns before it logs or
// calls the card; one refused later returns after the card operation ran to its end, so that
// nothing is left open.
#include <functional>

#include "cipher_support.h"
#include "fake_jni_env.h"
#include "jni/jni_bridge.h"

namespace {

using td::Fn;

enum class Refused {
  kConversion,     // a conversion: no card involved
  kBeforeTheCard,  // no line of the bridge, no module call
  kAfterTheCard,   // the card operation ran to its end: its last call is C_Finalize
};

struct Refusal {
  const char* name;
  int array;   // the nth array asked for is refused (0: none)
  int string;  // the nth string asked for is refused (0: none)
  Refused when;
  std::function<jobject(fakejni::Env&)> call;
};
void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

unsigned char g_bytes[4] = {1, 2, 3, 4};

// One block of data, which the key of the fixture's token turns into one block of output: the
// card operations succeed, so that a refused result array would have had bytes to take. With
// a wrong PIN they are refused, and the result array asked for is the empty one.
jobject decrypt_with(fakejni::Env& env, const std::string& pin) {
  return native_decrypt(env.get(), nullptr, env.string(u"alice"),
                        env.byte_array(std::vector<jbyte>(256, 0x11)), env.string(pin), JNI_TRUE);
}
jobject encrypt_with(fakejni::Env& env, const std::string& pin) {
  return native_encrypt(env.get(), nullptr, env.string(u"alice"),
                        env.byte_array(std::vector<jbyte>(200, 0x11)), env.string(pin), JNI_FALSE);
}
jobject decrypt(fakejni::Env& env) {
  return decrypt_with(env, kDoublePin);
}
jobject encrypt(fakejni::Env& env) {
  return encrypt_with(env, kDoublePin);
}
jobject decrypt_wrong_pin(fakejni::Env& env) {
  return decrypt_with(env, kDoublePin + "0");
}
jobject encrypt_wrong_pin(fakejni::Env& env) {
  return encrypt_with(env, kDoublePin + "0");
}
jobject aliases(fakejni::Env& env) {
  return native_get_aliases(env.get(), nullptr);
}
jobject cert_chain(fakejni::Env& env) {
  return native_get_cert_chain(env.get(), nullptr, env.string(u"alice"));
}

const Refusal kRefusals[] = {
    {"ByteArrayConversion", 1, 0, Refused::kConversion,
     [](fakejni::Env& env) { return as_byte_array(env.get(), g_bytes, sizeof g_bytes); }},
    {"CharArrayConversion", 1, 0, Refused::kConversion,
     [](fakejni::Env& env) {
       return ckUTF8CharArrayToJCharArray(env.get(), g_bytes, sizeof g_bytes);
     }},
    {"DecryptEmptyArray", 1, 0, Refused::kBeforeTheCard, decrypt},
    {"DecryptResultArray", 2, 0, Refused::kAfterTheCard, decrypt},
    {"DecryptResultArrayOfARefusal", 2, 0, Refused::kAfterTheCard, decrypt_wrong_pin},
    {"EncryptEmptyArray", 1, 0, Refused::kBeforeTheCard, encrypt},
    {"EncryptResultArray", 2, 0, Refused::kAfterTheCard, encrypt},
    {"EncryptResultArrayOfARefusal", 2, 0, Refused::kAfterTheCard, encrypt_wrong_pin},
    {"AliasesInitialEmptyString", 0, 1, Refused::kAfterTheCard, aliases},
    {"AliasesResultArray", 1, 0, Refused::kAfterTheCard, aliases},
    {"AliasesSecondLabel", 0, 3, Refused::kAfterTheCard, aliases},
    {"CertChainEmptyArray", 1, 0, Refused::kBeforeTheCard, cert_chain},
    {"CertChainResultArray", 2, 0, Refused::kAfterTheCard, cert_chain},
};

class VmRefuses : public CardTest, public ::testing::WithParamInterface<Refusal> {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    td::add_private_key("alice", modulus_of(256), td::Bytes(256, 0x5C));
    td::add_certificate("alice", {0x30, 0x82});
    td::add_certificate("bob", {0x30});
  }
};

TEST_P(VmRefuses, NullComesBackAndNothingIsCopied) {
  const Refusal& refusal = GetParam();
  fakejni::Env env;
  env.refuse_array = refusal.array;
  env.refuse_string = refusal.string;
  EXPECT_EQ(refusal.call(env), nullptr);
  EXPECT_EQ(env.region_writes, 0);
  switch (refusal.when) {
    case Refused::kConversion:
      EXPECT_TRUE(td::journal().empty());
      break;
    case Refused::kBeforeTheCard:
      EXPECT_TRUE(log_lines("qorv-jni:").empty());
      EXPECT_TRUE(td::journal().empty());
      break;
    case Refused::kAfterTheCard:
      ASSERT_FALSE(td::journal().empty());
      EXPECT_EQ(td::calls().back(), Fn::Finalize);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Vm, VmRefuses, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
