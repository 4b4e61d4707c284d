#include <cstring>
#include <limits>

#include "filled_object.h"
#include "jni_bridge.h"
#include "scoped_jni.h"

namespace {

constexpr const char* kNative = "native_list_private_keys";

// The fields of CardKeys by their rows in jni/host_names.h: k_result, k_labels, k_usages.
QORV_CARD_KEYS_FIELDS(QORV_FIELD_CONSTANT)

// Fills the field `labels` with the labels of the list, in list order.
bool set_labels(const Target& t, const PrivateKeyNode* list, jsize count) {
  const jfieldID field = field_id(t, k_labels);
  if (field == nullptr) {
    return false;
  }
  ScopedLocalRef<jobjectArray> labels(t.env, new_string_array(t.env, count));
  if (!labels) {
    return false;
  }
  jsize index = 0;
  for (const PrivateKeyNode* node = list; node != nullptr; node = node->next) {
    const ScopedLocalRef<jstring> label(
        t.env, new_string_from_utf8(t.env, node->label, std::strlen(node->label)));
    if (!label) {
      return false;
    }
    t.env->SetObjectArrayElement(labels.get(), index++, label.get());
  }
  return set_object(t, field, labels.release());
}

// Fills the field `usages` with the usage bits of the list, in list order.
bool set_usages(const Target& t, const PrivateKeyNode* list, jsize count) {
  const jfieldID field = field_id(t, k_usages);
  if (field == nullptr) {
    return false;
  }
  ScopedLocalRef<jintArray> usages(t.env, t.env->NewIntArray(count));
  if (!usages) {
    return false;
  }
  jsize index = 0;
  for (const PrivateKeyNode* node = list; node != nullptr; node = node->next) {
    const jint usage = static_cast<jint>(node->usage);
    t.env->SetIntArrayRegion(usages.get(), index++, 1, &usage);
  }
  return set_object(t, field, usages.release());
}

// A new CardKeys holding the result code (widened with its sign, as verifyPIN gives it) and
// the keys of the list; null with the exception pending when it cannot be made.
jobject new_card_keys(JNIEnv* env, int result, const PrivateKeyNode* list) {
  std::size_t count = 0;
  for (const PrivateKeyNode* node = list; node != nullptr; node = node->next) {
    ++count;
  }
  if (count > static_cast<std::size_t>(std::numeric_limits<jsize>::max())) {
    throwOutOfMemoryError(env);
    return nullptr;
  }
  const auto length = static_cast<jsize>(count);
  const auto code = static_cast<CK_ULONG>(static_cast<jlong>(result));
  return new_filled_object(env, QORV_CARD_KEYS_CLASS, [&](const Target& t) {
    return set_long(t, k_result.name, code) && set_labels(t, list, length) &&
           set_usages(t, list, length);
  });
}

}  // namespace

jobject native_list_private_keys(JNIEnv* env, jclass /*receiver*/, jcharArray pin) {
  JLOGD("%s", kNative);
  if (pin == nullptr) {
    JLOGE("Error: PIN is NULL, exiting");
    return new_card_keys(env, kArgumentRefused, nullptr);
  }
  MallocPtr<PrivateKeyNode> keys;
  int result = 0;
  {
    // The PIN's bytes are wiped when this scope ends, right after the card operation.
    const ScopedUtf8Chars pin_chars(env, pin);
    if (pin_chars.c_str() == nullptr) {
      return nullptr;  // OutOfMemoryError is pending
    }
    PrivateKeyNode* listed = nullptr;
    result = qorv_pkcs11_list_private_keys(pin_chars.c_str(), pin_chars.size(), &listed);
    keys.reset(listed);
  }
  if (result != 0) {
    JLOGE("Error: List private keys failed: returned 0x%08x", static_cast<unsigned>(result));
  } else {
    JLOGD(" SUCCESS: List private keys passed: returned 0x%08x", static_cast<unsigned>(result));
  }
  return new_card_keys(env, result, keys.get());
}
