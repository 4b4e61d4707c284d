#include <pthread.h>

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

constexpr const char* kGetJniEnv = "GetJniEnv";

// A thread that GetJniEnv attached must be detached before it ends: the VM waits for it in
// DestroyJavaVM for ever (HotSpot), or aborts the process when it ends attached (ART). The
// key's destructor runs as the thread ends, with the VM that attached it as its value.
pthread_key_t g_attached_key;
pthread_once_t g_attached_key_once = PTHREAD_ONCE_INIT;
bool g_attached_key_made = false;

void detach_ending_thread(void* vm_of_thread) {
  JavaVM* vm = static_cast<JavaVM*>(vm_of_thread);
  JNIEnv* env = nullptr;
  // The thread may have detached itself already.
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_OK) {
    (void)vm->DetachCurrentThread();
  }
}

void make_attached_key() {
  g_attached_key_made = pthread_key_create(&g_attached_key, detach_ending_thread) == 0;
}

// Attaches the calling thread, which the VM does not know, and has it detached when it ends.
// Null, with the thread left as it was, when either cannot be done.
JNIEnv* attach_until_thread_ends(JavaVM* vm) {
  (void)pthread_once(&g_attached_key_once, make_attached_key);
  if (!g_attached_key_made) {
    JLOGE("%s: Error: no thread key to detach the thread with, not attaching it", kGetJniEnv);
    return nullptr;
  }
  JNIEnv* env = nullptr;
  if (attach_current_thread(vm, &JavaVM::AttachCurrentThread, &env) != JNI_OK || env == nullptr) {
    JLOGE("%s: Error: AttachCurrentThread failed", kGetJniEnv);
    return nullptr;
  }
  if (pthread_setspecific(g_attached_key, vm) != 0) {
    (void)vm->DetachCurrentThread();
    JLOGE("%s: Error: the thread cannot be detached when it ends, not attaching it", kGetJniEnv);
    return nullptr;
  }
  return env;
}

}  // namespace

extern "C" JNIEnv* GetJniEnv() {
  if (pJVM == nullptr) {
    JLOGE("%s: Error: no Java VM has loaded the library", kGetJniEnv);
    return nullptr;
  }
  JNIEnv* env = nullptr;
  const jint state = pJVM->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
  if (state == JNI_OK) {
    return env;  // an attached thread: the VM's own, or one its owner attached
  }
  if (state != JNI_EDETACHED) {
    JLOGE("%s: Error: GetEnv returned %d", kGetJniEnv, static_cast<int>(state));
    return nullptr;
  }
  return attach_until_thread_ends(pJVM);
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
