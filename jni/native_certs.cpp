#include <cstring>
#include <initializer_list>
#include <limits>

#include "base/log_text.h"
#include "jni_bridge.h"
#include "scoped_jni.h"

namespace {

// Fills `array` with the labels of the list, in list order. False when a string cannot be
// made (its exception is pending).
bool fill_labels(JNIEnv* env, jobjectArray array, const PKCS11_all_aliases_st* list) {
  jsize index = 0;
  for (const PKCS11_all_aliases_st* node = list; node != nullptr; node = node->next) {
    const ScopedLocalRef<jstring> label(
        env, new_string_from_utf8(env, node->alias, std::strlen(node->alias)));
    if (!label) {
      return false;
    }
    env->SetObjectArrayElement(array, index++, label.get());
  }
  return true;
}

// Logs the byte at `index` of the value (0 to 255), when the value has one there.
void log_value_byte(int index, const PKCS11_CERT_BYTES& record) {
  if (index >= 0 && index < record.cert_len) {
    JLOGD("CertChain[%d] = %d", index, record.cert_data[index]);
  }
}

}  // namespace

jobjectArray new_string_array(JNIEnv* env, jsize length) {
  const ScopedLocalRef<jclass> string_class(env, env->FindClass("java/lang/String"));
  if (!string_class) {
    return nullptr;
  }
  const ScopedLocalRef<jstring> empty(env, env->NewStringUTF(""));
  if (!empty) {
    return nullptr;
  }
  return env->NewObjectArray(length, string_class.get(), empty.get());
}

jobjectArray native_get_aliases(JNIEnv* env, jobject /*receiver*/) {
  const MallocPtr<PKCS11_all_aliases_st> list(qorv_pkcs11_get_all_aliases());
  if (!list) {
    JLOGE("Error: Get Aliases failed");
    return new_string_array(env, 0);
  }
  std::size_t count = 0;
  for (const PKCS11_all_aliases_st* node = list.get(); node != nullptr; node = node->next) {
    JLOGD("Aliases_1 = %s", log_text(node->alias).c_str());
    ++count;
  }
  for (const PKCS11_all_aliases_st* node = list.get(); node != nullptr; node = node->next) {
    JLOGD("Aliases = %s", log_text(node->alias).c_str());
  }
  if (count > static_cast<std::size_t>(std::numeric_limits<jsize>::max())) {
    throwOutOfMemoryError(env);
    return nullptr;
  }
  ScopedLocalRef<jobjectArray> result(env, new_string_array(env, static_cast<jsize>(count)));
  if (!result || !fill_labels(env, result.get(), list.get())) {
    return nullptr;
  }
  return result.release();
}

jbyteArray native_get_cert_chain(JNIEnv* env, jobject /*receiver*/, jstring alias) {
  ScopedLocalRef<jbyteArray> empty(env, env->NewByteArray(0));
  if (!empty) {
    return nullptr;  // OutOfMemoryError is pending
  }
  JLOGD("%s", "native_get_cert_chain");
  if (alias == nullptr) {
    JLOGE("Error: Alias is NULL, exiting!!");
    return empty.release();
  }
  const ScopedUtf8Chars label(env, alias);
  if (label.c_str() == nullptr) {
    return nullptr;  // OutOfMemoryError is pending
  }
  if (label.holds_nul()) {
    JLOGE("Error: Alias holds U+0000, exiting");
    return empty.release();
  }
  const MallocPtr<PKCS11_CERT_BYTES> record(qorv_pkcs11_getCertChain(label.c_str()));
  if (!record) {
    JLOGE("Error: Get Cert chain failed");
    return empty.release();
  }
  const int length = record->cert_len;
  JLOGD(" SUCCESS: Get Cert chain passed: returned 0x%08x bytes", static_cast<unsigned>(length));
  // The first two and the last two bytes; a value shorter than two bytes shows only its own.
  for (const int index : {0, 1, length - 2, length - 1}) {
    log_value_byte(index, *record);
  }
  return as_byte_array(env, record->cert_data, static_cast<unsigned>(length));
}
