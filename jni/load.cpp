#include "jni_bridge.h"
#include "scoped_jni.h"

extern "C" {
QORV_EXPORT JavaVM* pJVM = nullptr;
}

namespace {

constexpr const char* kOnLoad = "JNI_OnLoad";

// The natives of Card, in the order they are registered.
const JNINativeMethod kCardMethods[] = {
    {const_cast<char*>("verifyPIN"), const_cast<char*>("(Ljava/lang/String;)J"),
     reinterpret_cast<void*>(native_verify_pin)},
    {const_cast<char*>("encrypt"), const_cast<char*>("(Ljava/lang/String;[BLjava/lang/String;Z)[B"),
     reinterpret_cast<void*>(native_encrypt)},
    {const_cast<char*>("decrypt"), const_cast<char*>("(Ljava/lang/String;[BLjava/lang/String;Z)[B"),
     reinterpret_cast<void*>(native_decrypt)},
    {const_cast<char*>("getCertChain"), const_cast<char*>("(Ljava/lang/String;)[B"),
     reinterpret_cast<void*>(native_get_cert_chain)},
    {const_cast<char*>("getAliases"), const_cast<char*>("()[Ljava/lang/String;"),
     reinterpret_cast<void*>(native_get_aliases)},
    {const_cast<char*>("getCardInfo"), const_cast<char*>("()Ljava/lang/Object;"),
     reinterpret_cast<void*>(native_get_card_info)},
};

}  // namespace

extern "C" JNIEnv* GetJniEnv() {
  JNIEnv* env = nullptr;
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
  JLOGD("%s ...Done", kOnLoad);
  return JNI_VERSION_1_4;
}
