// The natives of org.qorv.test.HostileModule: the hostile module's status and its case, for
// the JVM tests that run the shipped library against it.
#include <jni.h>

#include "tests/hostile/hostile_module.h"

extern "C" JNIEXPORT jlongArray JNICALL Java_org_qorv_test_HostileModule_values(JNIEnv* env,
                                                                                jclass /*cls*/) {
  const HostileStatus status = qorv_hostile_status();
  const jlong values[] = {
      static_cast<jlong>(status.initialized), static_cast<jlong>(status.sessions),
      static_cast<jlong>(status.logged_in),   static_cast<jlong>(status.leaks),
      static_cast<jlong>(status.calls),       static_cast<jlong>(status.cases),
  };
  constexpr jsize kCount = sizeof values / sizeof values[0];
  jlongArray array = env->NewLongArray(kCount);
  if (array != nullptr) {
    env->SetLongArrayRegion(array, 0, kCount, values);
  }
  return array;
}

extern "C" JNIEXPORT void JNICALL Java_org_qorv_test_HostileModule_select(JNIEnv* /*env*/,
                                                                          jclass /*cls*/,
                                                                          jint index) {
  qorv_hostile_select(static_cast<std::uint32_t>(index));
}

extern "C" JNIEXPORT jstring JNICALL Java_org_qorv_test_HostileModule_rows(JNIEnv* env,
                                                                           jclass /*cls*/) {
  return env->NewStringUTF(qorv_hostile_rows());
}
