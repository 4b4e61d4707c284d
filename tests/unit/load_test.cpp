// JNI_OnLoad through the fake VM: the natives it registers on Card, and how loading fails
// when the host class or the registration fails (the JVM tests load the real library too).
#include "fake_jni_env.h"
#include "jni/jni_bridge.h"
#include "test_support.h"

namespace {

const std::string kCard = QORV_CARD_CLASS;
const std::string kCardKeys = QORV_CARD_KEYS_CLASS;

class LoadTest : public CardTest {
 protected:
  void TearDown() override {
    pJVM = nullptr;  // the VM of this test is gone
    CardTest::TearDown();
  }
};

TEST_F(LoadTest, RegistersTheSixNativesOfCardThenTheListingOfCardKeys) {
  fakejni::Env env;
  EXPECT_EQ(JNI_OnLoad(env.vm(), nullptr), JNI_VERSION_1_4);
  EXPECT_EQ(pJVM, env.vm());
  EXPECT_EQ(env.classes_found, std::vector<std::string>({kCard, kCardKeys}));
  std::vector<std::string> methods;
  std::vector<void*> functions;
  for (const fakejni::Registered& method : env.registered) {
    methods.push_back(method.name + method.signature);
    functions.push_back(method.function);
  }
  // As Card and CardKeys declare them (java/org/qorv/card/), in the order registered.
  EXPECT_EQ(methods, std::vector<std::string>({
                         "verifyPIN(Ljava/lang/String;)J",
                         "encrypt(Ljava/lang/String;[BLjava/lang/String;Z)[B",
                         "decrypt(Ljava/lang/String;[BLjava/lang/String;Z)[B",
                         "getCertChain(Ljava/lang/String;)[B",
                         "getAliases()[Ljava/lang/String;",
                         "getCardInfo()Ljava/lang/Object;",
                         "list([C)L" + kCardKeys + ";",
                         "transform(Ljava/lang/String;[B[C[CZZ[J)[B",
                     }));
  EXPECT_EQ(functions, std::vector<void*>({
                           reinterpret_cast<void*>(native_verify_pin),
                           reinterpret_cast<void*>(native_encrypt),
                           reinterpret_cast<void*>(native_decrypt),
                           reinterpret_cast<void*>(native_get_cert_chain),
                           reinterpret_cast<void*>(native_get_aliases),
                           reinterpret_cast<void*>(native_get_card_info),
                           reinterpret_cast<void*>(native_list_private_keys),
                           reinterpret_cast<void*>(native_transform),
                       }));
  EXPECT_EQ(log_lines("qorv-jni:"), Lines({"D JNI_OnLoad...", "D JNI_OnLoad ...Done"}));
}

// An app may hold Card without CardKeys, or an older CardKeys: Card's natives stay registered
// and the load succeeds, with the VM's exception cleared and one line that says why.
TEST_F(LoadTest, WithoutAUsableCardKeysTheLoadKeepsCardsNatives) {
  {
    fakejni::Env env;
    env.missing_classes = {kCardKeys};
    EXPECT_EQ(JNI_OnLoad(env.vm(), nullptr), JNI_VERSION_1_4);
    EXPECT_EQ(env.registered.size(), 6u);
    EXPECT_EQ(env.exceptions_cleared, 1);
    EXPECT_EQ(log_lines("qorv-jni:"), Lines({"D JNI_OnLoad...",
                                             "D JNI_OnLoad: no " + kCardKeys +
                                                 ", the private-key listing is not registered",
                                             "D JNI_OnLoad ...Done"}));
  }
  clear_log();
  fakejni::Env env;
  env.refuse_registration = 2;  // Card's table passes, CardKeys's does not
  EXPECT_EQ(JNI_OnLoad(env.vm(), nullptr), JNI_VERSION_1_4);
  EXPECT_EQ(env.registered.size(), 8u);  // Card's six and CardKeys's two, offered
  EXPECT_EQ(env.exceptions_cleared, 1);
  EXPECT_EQ(log_lines("qorv-jni:"),
            Lines({"D JNI_OnLoad...",
                   "E JNI_OnLoad RegisterNatives for " + kCardKeys + " returned error !!!",
                   "D JNI_OnLoad ...Done"}));
}

TEST_F(LoadTest, RefusedRegistrationFailsTheLoad) {
  fakejni::Env env;
  env.register_result = JNI_ERR;
  EXPECT_EQ(JNI_OnLoad(env.vm(), nullptr), JNI_ERR);
  EXPECT_EQ(env.registered.size(), 6u);
  EXPECT_EQ(log_lines("qorv-jni:"), Lines({"D JNI_OnLoad...", "E JNI_OnLoad RegisterNatives for " +
                                                                  kCard + " returned error !!!"}));
}

TEST_F(LoadTest, MissingCardFailsTheLoadBeforeAnyRegistration) {
  fakejni::Env env;
  env.find_class_fails = true;
  EXPECT_EQ(JNI_OnLoad(env.vm(), nullptr), JNI_ERR);
  EXPECT_TRUE(env.registered.empty());
  EXPECT_EQ(log_lines("qorv-jni:"),
            Lines({"D JNI_OnLoad...", "E JNI_OnLoad FindClass(" + kCard + ") returned NULL !!!"}));
}

}  // namespace
