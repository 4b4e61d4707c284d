// The natives of org.qorv.test.HostileModule, in the hostile module itself: the row it plays
// and the case of that row. What the token double holds the tests read through the double's
// own JNI face (TokenDouble), linked into the module too.
#include <jni.h>

#include "tests/hostile/hostile_rows.h"

extern "C" {

JNIEXPORT void JNICALL Java_org_qorv_test_HostileModule_start(JNIEnv* /*env*/, jclass /*cls*/) {
  hostile::start();
}

JNIEXPORT void JNICALL Java_org_qorv_test_HostileModule_select(JNIEnv* /*env*/, jclass /*cls*/,
                                                               jint index) {
  hostile::play(static_cast<std::size_t>(index));
}

JNIEXPORT jlong JNICALL Java_org_qorv_test_HostileModule_cases(JNIEnv* /*env*/, jclass /*cls*/) {
  return static_cast<jlong>(hostile::cases());
}

JNIEXPORT jstring JNICALL Java_org_qorv_test_HostileModule_rows(JNIEnv* env, jclass /*cls*/) {
  return env->NewStringUTF(hostile::rows_described().c_str());
}

}  // extern "C"
