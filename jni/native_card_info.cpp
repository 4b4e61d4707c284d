#include "card/card_lock.h"
#include "filled_object.h"
#include "jni_bridge.h"
#include "scoped_jni.h"

namespace {

#define QORV_VERSION_SIGNATURE "L" QORV_VERSION_CLASS ";"

bool set_byte(const Target& t, const char* name, CK_BYTE value) {
  const jfieldID field = t.env->GetFieldID(t.cls, name, "B");
  if (field != nullptr) {
    t.env->SetByteField(t.object, field, static_cast<jbyte>(value));
  }
  return field != nullptr;
}

bool set_chars(const Target& t, const char* name, const CK_UTF8CHAR* text, std::size_t width) {
  const jfieldID field = t.env->GetFieldID(t.cls, name, "[C");
  return field != nullptr && set_object(t, field, ckUTF8CharArrayToJCharArray(t.env, text, width));
}

bool set_version(const Target& t, const char* name, const CK_VERSION& version) {
  const jfieldID field = t.env->GetFieldID(t.cls, name, QORV_VERSION_SIGNATURE);
  return field != nullptr && set_object(t, field, ckVersionPtrToJVersion(t.env, &version));
}

}  // namespace

extern "C" {

jobject ckVersionPtrToJVersion(JNIEnv* env, const CK_VERSION* version) {
  return new_filled_object(env, QORV_VERSION_CLASS, [version](const Target& t) {
    return set_byte(t, "major", version->major) && set_byte(t, "minor", version->minor);
  });
}

jobject ckTokenInfoPtrToJTokenInfo(JNIEnv* env, const CK_TOKEN_INFO* info) {
  return new_filled_object(env, QORV_CARD_INFO_CLASS, [info](const Target& t) {
    return set_chars(t, "label", info->label, sizeof info->label) &&
           set_chars(t, "manufacturerID", info->manufacturerID, sizeof info->manufacturerID) &&
           set_chars(t, "model", info->model, sizeof info->model) &&
           set_chars(t, "serialNumber", info->serialNumber, sizeof info->serialNumber) &&
           set_long(t, "flags", info->flags) &&
           set_long(t, "ulMaxSessionCount", info->ulMaxSessionCount) &&
           set_long(t, "ulSessionCount", info->ulSessionCount) &&
           set_long(t, "ulMaxRwSessionCount", info->ulMaxRwSessionCount) &&
           set_long(t, "ulRwSessionCount", info->ulRwSessionCount) &&
           set_long(t, "ulMaxPinLen", info->ulMaxPinLen) &&
           set_long(t, "ulMinPinLen", info->ulMinPinLen) &&
           set_long(t, "ulTotalPublicMemory", info->ulTotalPublicMemory) &&
           set_long(t, "ulFreePublicMemory", info->ulFreePublicMemory) &&
           set_long(t, "ulTotalPrivateMemory", info->ulTotalPrivateMemory) &&
           set_long(t, "ulFreePrivateMemory", info->ulFreePrivateMemory) &&
           set_version(t, "hardwareVersion", info->hardwareVersion) &&
           set_version(t, "firmwareVersion", info->firmwareVersion) &&
           set_chars(t, "utcTime", info->utcTime, sizeof info->utcTime);
  });
}

}  // extern "C"

jobject native_get_card_info(JNIEnv* env, jobject /*receiver*/) {
  const CK_TOKEN_INFO info = locked(qorv_pkcs11_get_token_info);
  return ckTokenInfoPtrToJTokenInfo(env, &info);
}
