#include <cstddef>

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

#define QORV_NATIVE_ROW(name, signature, function) native_method(name, signature, function),
// The natives of Card, in the order they are registered (jni/host_names.h).
const JNINativeMethod kCardMethods[] = {QORV_CARD_NATIVES(QORV_NATIVE_ROW)};

// The JDK's jni.h declares AttachCurrentThread with a void** environment argument, Android's
// with JNIEnv**: the pointer type is read from the declaration in use, so that the call passes
// exactly what that declaration takes (on Android, the environment's own address).
template <typename Env>
jint attach_current_thread(JavaVM* vm, jint (JavaVM::*attach)(Env**, void*), JNIEnv** env) {
  return (vm->*attach)(reinterpret_cast<Env**>(env), nullptr);
}

// The native of CardKeys: the private keys as one login sees them (jni/host_names.h).
const JNINativeMethod kCardKeysMethods[] = {QORV_CARD_KEYS_NATIVES(QORV_NATIVE_ROW)};
// The natives of CardSession: the held session (jni/host_names.h).
const JNINativeMethod kCardSessionMethods[] = {QORV_CARD_SESSION_NATIVES(QORV_NATIVE_ROW)};

// Registers the natives of an optional host class when the app holds it. An app may ship Card
// alone: its load goes on without them, and a caller of the class then meets the
// UnsatisfiedLinkError the JVM gives for an unregistered native.
template <std::size_t N>
void register_optional(JNIEnv* env, const char* class_name, const JNINativeMethod (&methods)[N],
                       const char* what) {
  ScopedLocalRef<jclass> host(env, env->FindClass(class_name));
  if (!host) {
    env->ExceptionClear();  // FindClass's NoClassDefFoundError
    JLOGD("%s: no %s, the %s is not registered", kOnLoad, class_name, what);
    return;
  }
  if (env->RegisterNatives(host.get(), methods, static_cast<jint>(N)) < 0) {
    env->ExceptionClear();  // RegisterNatives's NoSuchMethodError
    JLOGE("%s RegisterNatives for %s returned error !!!", kOnLoad, class_name);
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
  attach_current_thread(pJVM, &JavaVM::AttachCurrentThread, &env);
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
  register_optional(env, QORV_CARD_KEYS_CLASS, kCardKeysMethods, "private-key listing");
  register_optional(env, QORV_CARD_SESSION_CLASS, kCardSessionMethods, "held session");
  JLOGD("%s ...Done", kOnLoad);
  return JNI_VERSION_1_4;
}
