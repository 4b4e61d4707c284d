#include "jni_bridge.h"
#include "scoped_jni.h"

extern "C" {
QORV_EXPORT JavaVM* pJVM = nullptr;
}

namespace {

constexpr const char* kOnLoad = "JNI_OnLoad";

// One row of the method table. Some JDKs' jni.h declare the name and signature as char*; the
// VM only reads them.
template <typename Function>
JNINativeMethod native_method(const char* name, const char* signature, Function* function) {
  return {const_cast<char*>(name), const_cast<char*>(signature), reinterpret_cast<void*>(function)};
}

constexpr const char kCipherSignature[] = "(Ljava/lang/String;[BLjava/lang/String;Z)[B";

// The natives of Card, in the order they are registered.
const JNINativeMethod kCardMethods[] = {
    native_method("verifyPIN", "(Ljava/lang/String;)J", native_verify_pin),
    native_method("encrypt", kCipherSignature, native_encrypt),
    native_method("decrypt", kCipherSignature, native_decrypt),
    native_method("getCertChain", "(Ljava/lang/String;)[B", native_get_cert_chain),
    native_method("getAliases", "()[Ljava/lang/String;", native_get_aliases),
    native_method("getCardInfo", "()Ljava/lang/Object;", native_get_card_info),
};

// The native of CardKeys: the private keys as one login sees them.
const JNINativeMethod kCardKeysMethods[] = {
    native_method("list", "([C)L" QORV_CARD_KEYS_CLASS ";", native_list_private_keys),
};

// Registers the listing on CardKeys when the app holds that class. An app may ship Card
// alone: its load goes on without the listing, and a caller of CardKeys then meets the
// UnsatisfiedLinkError the JVM gives for an unregistered native.
void register_card_keys(JNIEnv* env) {
  ScopedLocalRef<jclass> keys(env, env->FindClass(QORV_CARD_KEYS_CLASS));
  if (!keys) {
    env->ExceptionClear();  // FindClass's NoClassDefFoundError
    JLOGD("%s: no %s, the private-key listing is not registered", kOnLoad, QORV_CARD_KEYS_CLASS);
    return;
  }
  const jint count = sizeof kCardKeysMethods / sizeof kCardKeysMethods[0];
  if (env->RegisterNatives(keys.get(), kCardKeysMethods, count) < 0) {
    env->ExceptionClear();  // RegisterNatives's NoSuchMethodError
    JLOGE("%s RegisterNatives for %s returned error !!!", kOnLoad, QORV_CARD_KEYS_CLASS);
  }
}

}  // namespace

extern "C" JNIEnv* GetJniEnv() {
  JNIEnv* env = nullptr;
  if (pJVM == nullptr) {
    JLOGE("%s: Error: no Java VM has loaded the library", "GetJniEnv");
    return nullptr;
  }
  // On a thread that is already attached, AttachCurrentThread leaves its environment in place.
  pJVM->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
  pJVM->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
  return env;
}

extern "C" jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  pJVM = vm;
  JNIEnv* env = GetJniEnv();
  JLOGD("%s...", kOnLoad);
  if (env == nullptr) {
    JLOGE("%s: no JNI environment on the loading thread", kOnLoad);
    return JNI_ERR;
  }
  ScopedLocalRef<jclass> card(env, env->FindClass(QORV_CARD_CLASS));
  if (!card) {
    JLOGE("%s FindClass(%s) returned NULL !!!", kOnLoad, QORV_CARD_CLASS);
    return JNI_ERR;
  }
  const jint count = sizeof kCardMethods / sizeof kCardMethods[0];
  if (env->RegisterNatives(card.get(), kCardMethods, count) < 0) {
    JLOGE("%s RegisterNatives for %s returned error !!!", kOnLoad, QORV_CARD_CLASS);
    return JNI_ERR;
  }
  card.reset();
  register_card_keys(env);
  JLOGD("%s ...Done", kOnLoad);
  return JNI_VERSION_1_4;
}
