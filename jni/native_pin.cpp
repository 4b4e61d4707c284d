/*
 * Has the card verify a PIN and gives Java its result code, 0 for success, or kArgumentRefused
 * when there is no PIN to pass on.
 */
#include "jni_bridge.h"
#include "scoped_jni.h"

jlong native_verify_pin(JNIEnv* env, jobject /*receiver*/, jstring pin) {
  JLOGD("%s", "native_verify_pin");
  if (pin == nullptr) {
    JLOGE("Error: PIN is empty, exiting");
    return kArgumentRefused;
  }
  const ScopedUtf8Chars pin_bytes(env, pin);
  if (pin_bytes.c_str() == nullptr) {
    return kArgumentRefused;  // OutOfMemoryError is pending
  }
  const int result = qorv_pkcs11_verify_pin(pin_bytes.c_str(), pin_bytes.size());
  if (result != 0) {
    JLOGE("Error: Verify_pin failed: returned 0x%08x", static_cast<unsigned>(result));
  } else {
    JLOGD(" SUCCESS: Verify_pin passed: returned 0x%08x", static_cast<unsigned>(result));
  }
  // The cast keeps the sign: -1 reaches Java as -1, not 4294967295.
  return static_cast<jlong>(result);
}
