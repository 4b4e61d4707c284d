// Natives of the JNI smoke test's TokenScript: they set up, from Java, the token double that
// the library under test is linked with. Both libraries share the double's one token.
#include <jni.h>

#include <cstring>
#include <string>

#include "double/token_double.h"

namespace {

tokendouble::Bytes bytes_of(JNIEnv* env, jbyteArray array) {
  tokendouble::Bytes bytes(static_cast<std::size_t>(env->GetArrayLength(array)));
  env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<jbyte*>(bytes.data()));
  return bytes;
}

std::string text_of(JNIEnv* env, jbyteArray array) {
  const tokendouble::Bytes bytes = bytes_of(env, array);
  return {bytes.begin(), bytes.end()};
}

// Runs one scripting step; a failure inside the double becomes a Java error, never a C++
// exception in the VM.
template <class Step>
void script(JNIEnv* env, Step step) noexcept {
  try {
    step();
  } catch (...) {
    env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "token script failed");
  }
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_org_qorv_card_smoke_TokenScript_reset(JNIEnv* env, jclass) {
  script(env, [] { tokendouble::reset(); });
}

JNIEXPORT void JNICALL Java_org_qorv_card_smoke_TokenScript_setPin(JNIEnv* env, jclass,
                                                                   jbyteArray pin) {
  script(env, [&] { tokendouble::token().pin = text_of(env, pin); });
}

JNIEXPORT jint JNICALL Java_org_qorv_card_smoke_TokenScript_triesLeft(JNIEnv*, jclass) {
  return tokendouble::token().tries_left;
}

JNIEXPORT void JNICALL Java_org_qorv_card_smoke_TokenScript_addCertificate(JNIEnv* env, jclass,
                                                                           jbyteArray label,
                                                                           jbyteArray value) {
  script(env, [&] { tokendouble::add_certificate(text_of(env, label), bytes_of(env, value)); });
}

JNIEXPORT void JNICALL Java_org_qorv_card_smoke_TokenScript_addPrivateKey(JNIEnv* env, jclass,
                                                                          jbyteArray label,
                                                                          jbyteArray modulus,
                                                                          jbyteArray output) {
  script(env, [&] {
    tokendouble::add_private_key(text_of(env, label), bytes_of(env, modulus),
                                 bytes_of(env, output));
  });
}

// Takes the token's information record as the module hands it out, byte for byte; refuses a
// record of another size than the library's CK_TOKEN_INFO.
JNIEXPORT jboolean JNICALL Java_org_qorv_card_smoke_TokenScript_setTokenInfo(JNIEnv* env, jclass,
                                                                             jbyteArray record) {
  if (env->GetArrayLength(record) != static_cast<jsize>(sizeof(CK_TOKEN_INFO))) {
    return JNI_FALSE;
  }
  env->GetByteArrayRegion(record, 0, sizeof(CK_TOKEN_INFO),
                          reinterpret_cast<jbyte*>(&tokendouble::token().info));
  return JNI_TRUE;
}

}  // extern "C"
