#include <limits>
#include <optional>

#include "cipher_buffers.h"
#include "filled_object.h"
#include "jni_bridge.h"
#include "scoped_jni.h"

namespace {

constexpr const char* kNative = "native_held_session";

// The fields of CardSession by their rows in jni/host_names.h: k_result, k_status, ...
QORV_CARD_SESSION_FIELDS(QORV_FIELD_CONSTANT)

bool set_int(const Target& t, const Field& field, jint value) {
  const jfieldID id = field_id(t, field);
  if (id != nullptr) {
    t.env->SetIntField(t.object, id, value);
  }
  return id != nullptr;
}

bool set_field(const Target& t, const Field& field, jobject value) {
  const jfieldID id = field_id(t, field);
  if (id == nullptr) {
    const ScopedLocalRef<jobject> dropped(t.env, value);
    return false;
  }
  return set_object(t, id, value);
}

jbyteArray bytes_of(JNIEnv* env, const unsigned char* bytes, CK_ULONG size) {
  if (size > static_cast<CK_ULONG>(std::numeric_limits<unsigned int>::max())) {
    throwOutOfMemoryError(env);
    return nullptr;
  }
  return as_byte_array(env, const_cast<unsigned char*>(bytes), static_cast<unsigned int>(size));
}

jbyteArray bytes_of(JNIEnv* env, const HeldBytes& held) {
  return bytes_of(env, held.bytes.get(), held.size);
}

// A byte[][] of `count` elements, element i the bytes `of(i)` gives.
template <typename Of>
jobjectArray byte_arrays(JNIEnv* env, jsize count, const Of& of) {
  const ScopedLocalRef<jclass> element(env, env->FindClass("[B"));
  if (!element) {
    return nullptr;
  }
  ScopedLocalRef<jobjectArray> array(env, env->NewObjectArray(count, element.get(), nullptr));
  for (jsize i = 0; array && i < count; ++i) {
    const ScopedLocalRef<jbyteArray> bytes(env, bytes_of(env, of(i)));
    if (!bytes) {
      return nullptr;
    }
    env->SetObjectArrayElement(array.get(), i, bytes.get());
  }
  return array.release();
}

// A String[] of `count` labels, element i decoded from the UTF-8 bytes `of(i)` gives.
template <typename Of>
jobjectArray label_array(JNIEnv* env, jsize count, const Of& of) {
  ScopedLocalRef<jobjectArray> array(env, new_string_array(env, count));
  for (jsize i = 0; array && i < count; ++i) {
    const HeldBytes& label = of(i);
    const ScopedLocalRef<jstring> text(
        env,
        new_string_from_utf8(env, reinterpret_cast<const char*>(label.bytes.get()), label.size));
    if (!text) {
      return nullptr;
    }
    env->SetObjectArrayElement(array.get(), i, text.get());
  }
  return array.release();
}

bool set_keys(const Target& t, const HeldContents& c, jsize count) {
  JNIEnv* env = t.env;
  const HeldKey* keys = c.keys.get();
  ScopedLocalRef<jlongArray> types(env, env->NewLongArray(count));
  ScopedLocalRef<jintArray> usages(env, env->NewIntArray(count));
  if (!types || !usages) {
    return false;
  }
  for (jsize i = 0; i < count; ++i) {
    const auto type = static_cast<jlong>(keys[i].key_type);
    const auto usage = static_cast<jint>(keys[i].usage);
    env->SetLongArrayRegion(types.get(), i, 1, &type);
    env->SetIntArrayRegion(usages.get(), i, 1, &usage);
  }
  return set_field(t, k_keyLabels,
                   label_array(env, count,
                               [keys](jsize i) -> const HeldBytes& { return keys[i].label; })) &&
         set_field(
             t, k_keyIds,
             byte_arrays(env, count, [keys](jsize i) -> const HeldBytes& { return keys[i].id; })) &&
         set_field(t, k_keyModuli,
                   byte_arrays(env, count,
                               [keys](jsize i) -> const HeldBytes& { return keys[i].modulus; })) &&
         set_field(
             t, k_keyEcParams,
             byte_arrays(env, count,
                         [keys](jsize i) -> const HeldBytes& { return keys[i].ec_params; })) &&
         set_field(t, k_keyTypes, types.release()) && set_field(t, k_keyUsages, usages.release());
}

bool set_certificates(const Target& t, const HeldContents& c, jsize count) {
  const HeldCertificate* certificates = c.certificates.get();
  ScopedLocalRef<jbooleanArray> trusted(t.env, t.env->NewBooleanArray(count));
  if (!trusted) {
    return false;
  }
  for (jsize i = 0; i < count; ++i) {
    const jboolean value = certificates[i].trusted ? JNI_TRUE : JNI_FALSE;
    t.env->SetBooleanArrayRegion(trusted.get(), i, 1, &value);
  }
  return set_field(t, k_certificateTrusted, trusted.release()) &&
         set_field(t, k_certificateLabels,
                   label_array(t.env, count,
                               [certificates](jsize i) -> const HeldBytes& {
                                 return certificates[i].label;
                               })) &&
         set_field(t, k_certificateIds,
                   byte_arrays(t.env, count,
                               [certificates](jsize i) -> const HeldBytes& {
                                 return certificates[i].id;
                               })) &&
         set_field(t, k_certificateValues,
                   byte_arrays(t.env, count, [certificates](jsize i) -> const HeldBytes& {
                     return certificates[i].value;
                   }));
}

// A new CardSession record: the outcome, the handle and what the open read (empty arrays
// when it failed); null with the exception pending when it cannot be made.
jobject new_card_session(JNIEnv* env, HeldOutcome outcome, std::uint64_t handle,
                         const HeldContents& contents) {
  constexpr auto kMost = static_cast<std::size_t>(std::numeric_limits<jsize>::max());
  if (contents.key_count > kMost || contents.certificate_count > kMost) {
    throwOutOfMemoryError(env);
    return nullptr;
  }
  const auto keys = static_cast<jsize>(contents.key_count);
  const auto certificates = static_cast<jsize>(contents.certificate_count);
  const auto code = static_cast<CK_ULONG>(static_cast<jlong>(outcome.result));
  return new_filled_object(env, QORV_CARD_SESSION_CLASS, [&](const Target& t) {
    return set_long(t, k_result.name, code) &&
           set_int(t, k_status, static_cast<jint>(outcome.status)) &&
           set_long(t, k_handle.name, handle) &&
           set_field(t, k_serialNumber, bytes_of(env, contents.serial, sizeof contents.serial)) &&
           set_field(t, k_tokenLabel,
                     bytes_of(env, contents.token_label, sizeof contents.token_label)) &&
           set_keys(t, contents, keys) && set_certificates(t, contents, certificates);
  });
}

// Writes the outcome into the caller's long[2]: the status, then the module's code.
void report(JNIEnv* env, jlongArray into, HeldOutcome outcome) {
  const jlong values[2] = {static_cast<jlong>(outcome.status), static_cast<jlong>(outcome.result)};
  env->SetLongArrayRegion(into, 0, 2, values);
}

using HeldOperation = HeldOutcome (*)(std::uint64_t handle, std::size_t key,
                                      const unsigned char* in, CK_ULONG in_len, bool padding,
                                      const char* pin, CK_ULONG pin_len, unsigned char* out,
                                      unsigned int* out_len);

// The key agreement in the form of the other operations: it takes no padding.
HeldOutcome derive_with(std::uint64_t handle, std::size_t key, const unsigned char* point,
                        CK_ULONG point_len, bool /*padding*/, const char* pin, CK_ULONG pin_len,
                        unsigned char* out, unsigned int* out_len) {
  return held_session_derive(handle, key, point, point_len, pin, pin_len, out, out_len);
}

jbyteArray operate(JNIEnv* env, HeldOperation operation, jlong handle, jint key, jbyteArray data,
                   jboolean padding, jcharArray pin, jlongArray outcome) {
  if (outcome == nullptr || env->GetArrayLength(outcome) < 2) {
    JLOGE("%s: Error: no outcome array, exiting", kNative);
    return nullptr;
  }
  if (data == nullptr || key < 0) {
    JLOGE("%s: Error: no data or no key, exiting", kNative);
    report(env, outcome, {HeldStatus::kRefused, kArgumentRefused});
    return nullptr;
  }
  const jsize length = env->GetArrayLength(data);
  const InputCopy in(env, data, length);
  if (in.get() == nullptr) {
    return nullptr;  // OutOfMemoryError is pending
  }
  std::optional<ScopedUtf8Chars> pin_chars;
  if (pin != nullptr) {
    pin_chars.emplace(env, pin);
    if (pin_chars->c_str() == nullptr) {
      return nullptr;  // OutOfMemoryError is pending
    }
  }
  OutputBlock out;
  const HeldOutcome result = operation(
      static_cast<std::uint64_t>(handle), static_cast<std::size_t>(key), in.get(),
      static_cast<CK_ULONG>(length), padding == JNI_TRUE, pin_chars ? pin_chars->c_str() : nullptr,
      pin_chars ? pin_chars->size() : 0, out.bytes, &out.length);
  pin_chars.reset();  // the PIN's bytes are wiped right after the card operation
  report(env, outcome, result);
  if (result.status != HeldStatus::kDone) {
    JLOGE("%s: Error: the operation failed: status %d, returned 0x%08x", kNative,
          static_cast<int>(result.status), static_cast<unsigned>(result.result));
    return nullptr;
  }
  return as_byte_array(env, out.bytes, out.length);
}

}  // namespace

jobject native_held_open(JNIEnv* env, jclass /*receiver*/, jcharArray pin) {
  JLOGD("%s: open", kNative);
  const HeldContents none;
  if (pin == nullptr) {
    JLOGE("%s: Error: PIN is NULL, exiting", kNative);
    return new_card_session(env, {HeldStatus::kRefused, kArgumentRefused}, 0, none);
  }
  HeldContents contents;
  std::uint64_t handle = 0;
  HeldOutcome opened{};
  {
    // The PIN's bytes are wiped when this scope ends, right after the card operation.
    const ScopedUtf8Chars pin_chars(env, pin);
    if (pin_chars.c_str() == nullptr) {
      return nullptr;  // OutOfMemoryError is pending
    }
    opened = held_session_open(pin_chars.c_str(), pin_chars.size(), &handle, &contents);
  }
  if (opened.status != HeldStatus::kDone) {
    JLOGE("%s: Error: the open failed: status %d, returned 0x%08x", kNative,
          static_cast<int>(opened.status), static_cast<unsigned>(opened.result));
    return new_card_session(env, opened, 0, none);
  }
  jobject session = new_card_session(env, opened, handle, contents);
  if (session == nullptr) {
    (void)held_session_close(handle);  // no Java object holds the handle to close it
  }
  return session;
}

jbyteArray native_held_sign(JNIEnv* env, jclass /*receiver*/, jlong handle, jint key,
                            jbyteArray data, jboolean padding, jcharArray pin, jlongArray outcome) {
  JLOGD("%s: sign", kNative);
  return operate(env, held_session_sign, handle, key, data, padding, pin, outcome);
}

jbyteArray native_held_decrypt(JNIEnv* env, jclass /*receiver*/, jlong handle, jint key,
                               jbyteArray data, jboolean padding, jcharArray pin,
                               jlongArray outcome) {
  JLOGD("%s: decrypt", kNative);
  return operate(env, held_session_decrypt, handle, key, data, padding, pin, outcome);
}

jbyteArray native_held_derive(JNIEnv* env, jclass /*receiver*/, jlong handle, jint key,
                              jbyteArray point, jcharArray pin, jlongArray outcome) {
  JLOGD("%s: derive", kNative);
  return operate(env, derive_with, handle, key, point, JNI_FALSE, pin, outcome);
}

jint native_held_close(JNIEnv* /*env*/, jclass /*receiver*/, jlong handle) {
  JLOGD("%s: close", kNative);
  return static_cast<jint>(held_session_close(static_cast<std::uint64_t>(handle)).status);
}
