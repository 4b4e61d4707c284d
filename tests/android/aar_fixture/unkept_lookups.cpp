// Lookups that proguard.txt keeps nothing for, read beside jni/ by the AAR check's own test:
// the check must fail on each of them.
#include "jni/jni_bridge.h"

void fixture_unkept_lookups(JNIEnv* env) {
  jclass version = env->FindClass(QORV_VERSION_CLASS);
  env->GetMethodID(version, "toString", "()Ljava/lang/String;");
  env->FindClass(QORV_HOST_PACKAGE "/Unkept");
}
