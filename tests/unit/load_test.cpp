// JNI_OnLoad through the fake VM: the natives it registers on Card, and how loading fails
// when the host class or the registration fails (the JVM tests load the real library too).
#include <atomic>
#include <thread>

#include "fake_jni_env.h"
#include "jni/jni_bridge.h"
#include "test_support.h"

namespace {

const std::string kCard = QORV_CARD_CLASS;
const std::string kCardKeys = QORV_CARD_KEYS_CLASS;
const std::string kCardSession = QORV_CARD_SESSION_CLASS;
// The natives of CardSession, registered after those of Card and CardKeys.
constexpr std::size_t kSessionNatives = 5;

class LoadTest : public CardTest {
 protected:
  void TearDown() override {
    pJVM = nullptr;  // the VM of this test is gone
    CardTest::TearDown();
  }
};

TEST_F(LoadTest, RegistersTheSixNativesOfCardThenTheListingOfCardKeysThenTheHeldSession) {
  fakejni::Env env;
  EXPECT_EQ(JNI_OnLoad(env.vm(), nullptr), JNI_VERSION_1_4);
  EXPECT_EQ(pJVM, env.vm());
  EXPECT_EQ(env.classes_found, std::vector<std::string>({kCard, kCardKeys, kCardSession}));
  std::vector<std::string> methods;
  std::vector<void*> functions;
  for (const fakejni::Registered& method : env.registered) {
    methods.push_back(method.name + method.signature);
    functions.push_back(method.function);
  }
  // As Card, CardKeys and CardSession declare them (java/org/qorv/card/), in the order
  // registered.
  EXPECT_EQ(methods, std::vector<std::string>({
                         "verifyPIN(Ljava/lang/String;)J",
                         "encrypt(Ljava/lang/String;[BLjava/lang/String;Z)[B",
                         "decrypt(Ljava/lang/String;[BLjava/lang/String;Z)[B",
                         "getCertChain(Ljava/lang/String;)[B",
                         "getAliases()[Ljava/lang/String;",
                         "getCardInfo()Ljava/lang/Object;",
                         "list([C)L" + kCardKeys + ";",
                         "transform(Ljava/lang/String;[B[C[CZZ[J)[B",
                         "openNative([C)L" + kCardSession + ";",
                         "signNative(JI[BZ[C[J)[B",
                         "decryptNative(JI[BZ[C[J)[B",
                         "deriveNative(JI[B[C[J)[B",
                         "closeNative(J)I",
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
                           reinterpret_cast<void*>(native_held_open),
                           reinterpret_cast<void*>(native_held_sign),
                           reinterpret_cast<void*>(native_held_decrypt),
                           reinterpret_cast<void*>(native_held_derive),
                           reinterpret_cast<void*>(native_held_close),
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
    EXPECT_EQ(env.registered.size(), 6u + kSessionNatives);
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
  // Card's six, CardKeys's two and CardSession's, offered.
  EXPECT_EQ(env.registered.size(), 8u + kSessionNatives);
  EXPECT_EQ(env.exceptions_cleared, 1);
  EXPECT_EQ(log_lines("qorv-jni:"),
            Lines({"D JNI_OnLoad...",
                   "E JNI_OnLoad RegisterNatives for " + kCardKeys + " returned error !!!",
                   "D JNI_OnLoad ...Done"}));
}

// The same for CardSession: an app without it, or with an older one, keeps the other natives.
TEST_F(LoadTest, WithoutAUsableCardSessionTheLoadKeepsTheOtherNatives) {
  {
    fakejni::Env env;
    env.missing_classes = {kCardSession};
    EXPECT_EQ(JNI_OnLoad(env.vm(), nullptr), JNI_VERSION_1_4);
    EXPECT_EQ(env.registered.size(), 8u);  // Card's six and CardKeys's two
    EXPECT_EQ(env.exceptions_cleared, 1);
    EXPECT_EQ(log_lines("qorv-jni:"),
              Lines({"D JNI_OnLoad...",
                     "D JNI_OnLoad: no " + kCardSession + ", the held session is not registered",
                     "D JNI_OnLoad ...Done"}));
  }
  clear_log();
  fakejni::Env env;
  env.refuse_registration = 3;  // Card's and CardKeys's tables pass, CardSession's does not
  EXPECT_EQ(JNI_OnLoad(env.vm(), nullptr), JNI_VERSION_1_4);
  EXPECT_EQ(env.exceptions_cleared, 1);
  EXPECT_EQ(log_lines("qorv-jni:"),
            Lines({"D JNI_OnLoad...",
                   "E JNI_OnLoad RegisterNatives for " + kCardSession + " returned error !!!",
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

// --- GetJniEnv on threads the VM knows and threads it does not ---

// A VM that knows which threads are attached, answers GetEnv as a VM does, and counts the
// attaches and detaches made.
namespace scripted_vm {

thread_local bool t_attached = false;
std::atomic<int> g_attaches{0};
std::atomic<int> g_detaches{0};
jint g_get_env_fault = JNI_OK;  // when not JNI_OK, what GetEnv answers a detached thread
jint g_attach_result = JNI_OK;
JNIEnv g_env{};

jint get_env(JavaVM*, void** env, jint) {
  if (t_attached) {
    *env = &g_env;
    return JNI_OK;
  }
  *env = nullptr;
  return g_get_env_fault != JNI_OK ? g_get_env_fault : JNI_EDETACHED;
}

jint attach(JavaVM*, void** env, void*) {
  if (g_attach_result != JNI_OK) {
    return g_attach_result;
  }
  ++g_attaches;
  t_attached = true;
  *env = &g_env;
  return JNI_OK;
}

jint detach(JavaVM*) {
  ++g_detaches;
  t_attached = false;
  return JNI_OK;
}

}  // namespace scripted_vm

class GetJniEnvTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    table_.GetEnv = scripted_vm::get_env;
    table_.AttachCurrentThread = scripted_vm::attach;
    table_.DetachCurrentThread = scripted_vm::detach;
    vm_.functions = &table_;
    scripted_vm::g_attaches = 0;
    scripted_vm::g_detaches = 0;
    scripted_vm::g_get_env_fault = JNI_OK;
    scripted_vm::g_attach_result = JNI_OK;
    pJVM = &vm_;
  }
  void TearDown() override {
    pJVM = nullptr;
    CardTest::TearDown();
  }

  JNIInvokeInterface_ table_{};
  JavaVM vm_{};
};

struct ThreadCase {
  const char* what;
  bool attached_before;  // the thread's owner attached it
  bool detaches_itself;  // it detaches before it ends
  int attaches;          // AttachCurrentThread calls, the owner's included
  int detaches;          // DetachCurrentThread calls, by the end of the thread
};

// A thread GetJniEnv attached is detached when it ends, once; a thread someone else attached
// keeps its environment and is left to its owner.
TEST_F(GetJniEnvTest, AttachesOnlyADetachedThreadAndDetachesItWhenItEnds) {
  const ThreadCase cases[] = {
      {"a native thread", false, false, 1, 1},
      {"a native thread that detaches itself", false, true, 1, 1},
      {"a thread its owner attached", true, false, 1, 0},
  };
  for (const ThreadCase& c : cases) {
    SCOPED_TRACE(c.what);
    scripted_vm::g_attaches = 0;
    scripted_vm::g_detaches = 0;
    JNIEnv* first = nullptr;
    JNIEnv* again = nullptr;
    std::thread([&] {
      if (c.attached_before) {
        void* env = nullptr;
        (void)scripted_vm::attach(pJVM, &env, nullptr);
      }
      first = GetJniEnv();
      again = GetJniEnv();
      if (c.detaches_itself) {
        (void)pJVM->DetachCurrentThread();
      }
    }).join();
    EXPECT_EQ(first, &scripted_vm::g_env);
    EXPECT_EQ(again, first);
    EXPECT_EQ(scripted_vm::g_attaches, c.attaches);
    EXPECT_EQ(scripted_vm::g_detaches, c.detaches);
  }
  EXPECT_TRUE(log_lines("qorv-jni:").empty());
}

TEST_F(GetJniEnvTest, AVmThatWillNotAttachGivesNoEnvironmentAndNothingToDetach) {
  struct Refusal {
    const char* what;
    jint get_env;
    jint attach;
    const char* line;
  };
  const Refusal refusals[] = {
      {"a version the VM does not know", JNI_EVERSION, JNI_OK,
       "E GetJniEnv: Error: GetEnv returned -3"},
      {"a refused attach", JNI_OK, JNI_ERR, "E GetJniEnv: Error: AttachCurrentThread failed"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    clear_log();
    scripted_vm::g_get_env_fault = r.get_env;
    scripted_vm::g_attach_result = r.attach;
    scripted_vm::g_detaches = 0;
    JNIEnv* env = &scripted_vm::g_env;
    std::thread([&] { env = GetJniEnv(); }).join();
    EXPECT_EQ(env, nullptr);
    EXPECT_EQ(scripted_vm::g_attaches, 0);
    EXPECT_EQ(scripted_vm::g_detaches, 0);
    EXPECT_EQ(log_lines("qorv-jni:"), Lines({r.line}));
  }
}

}  // namespace
