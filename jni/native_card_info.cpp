#include "filled_object.h"
#include "jni_bridge.h"
#include "scoped_jni.h"

namespace {

// Each setter below looks its field up by the name and JNI type of its row in
// jni/host_names.h, converts the value and stores it; it returns false, with a Java exception
// pending, when the field is missing or the conversion failed, and the filling stops there.
bool set_field(const Target& t, const char* name, const char* type, CK_BYTE value) {
  const jfieldID field = t.env->GetFieldID(t.cls, name, type);
  if (field != nullptr) {
    t.env->SetByteField(t.object, field, static_cast<jbyte>(value));
  }
  return field != nullptr;
}

bool set_field(const Target& t, const char* name, const char* type, CK_ULONG value) {
  const jfieldID field = t.env->GetFieldID(t.cls, name, type);
  if (field != nullptr) {
    t.env->SetLongField(t.object, field, static_cast<jlong>(value));
  }
  return field != nullptr;
}

// A text field, converted over its full width.
template <std::size_t Width>
bool set_field(const Target& t, const char* name, const char* type,
               const CK_UTF8CHAR (&text)[Width]) {
  const jfieldID field = t.env->GetFieldID(t.cls, name, type);
  return field != nullptr && set_object(t, field, ckUTF8CharArrayToJCharArray(t.env, text, Width));
}

bool set_field(const Target& t, const char* name, const char* type, const CK_VERSION& version) {
  const jfieldID field = t.env->GetFieldID(t.cls, name, type);
  return field != nullptr && set_object(t, field, ckVersionPtrToJVersion(t.env, &version));
}

// The JNI type that the setter for a record member of type T stores, for the check below that
// each row of jni/host_names.h names the type its member has.
template <typename T>
struct JniType;
template <>
struct JniType<CK_BYTE> {
  static constexpr const char* kName = "B";
};
template <>
struct JniType<CK_ULONG> {
  static constexpr const char* kName = "J";
};
template <std::size_t Width>
struct JniType<CK_UTF8CHAR[Width]> {
  static constexpr const char* kName = "[C";
};
template <>
struct JniType<CK_VERSION> {
  static constexpr const char* kName = QORV_VERSION_SIGNATURE;
};

constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

#define QORV_CHECK_TYPE(record, member, type)                              \
  static_assert(same_text(JniType<decltype(record::member)>::kName, type), \
                "jni/host_names.h gives " #record "::" #member " a JNI type other than its own");
#define QORV_CHECK_VERSION_TYPE(member, type) QORV_CHECK_TYPE(CK_VERSION, member, type)
#define QORV_CHECK_CARD_INFO_TYPE(member, type) QORV_CHECK_TYPE(CK_TOKEN_INFO, member, type)
QORV_VERSION_FIELDS(QORV_CHECK_VERSION_TYPE)
QORV_CARD_INFO_FIELDS(QORV_CHECK_CARD_INFO_TYPE)

}  // namespace

extern "C" {

// One field of a row of jni/host_names.h, set from the record's member of that name; the rows
// are joined with &&, so that the filling stops at the first that fails.
// clang-format off
#define QORV_SET_FIELD(member, type) && set_field(t, #member, type, record->member)
// clang-format on

jobject ckVersionPtrToJVersion(JNIEnv* env, const CK_VERSION* version) {
  return new_filled_object(env, QORV_VERSION_CLASS, [record = version](const Target& t) {
    return true QORV_VERSION_FIELDS(QORV_SET_FIELD);
  });
}

jobject ckTokenInfoPtrToJTokenInfo(JNIEnv* env, const CK_TOKEN_INFO* info) {
  return new_filled_object(env, QORV_CARD_INFO_CLASS, [record = info](const Target& t) {
    return true QORV_CARD_INFO_FIELDS(QORV_SET_FIELD);
  });
}

}  // extern "C"

jobject native_get_card_info(JNIEnv* env, jobject /*receiver*/) {
  const CK_TOKEN_INFO info = qorv_pkcs11_get_token_info();
  return ckTokenInfoPtrToJTokenInfo(env, &info);
}
