#include <cstring>
#include <optional>

#include "cipher_buffers.h"
#include "jni_bridge.h"
#include "scoped_jni.h"

namespace {

// What tells the two natives apart: their names, texts, check order and operation.
struct CipherNative {
  const char* name;
  const char* alias_null;
  const char* data_null;
  const char* pin_null;
  bool pin_checked_before_data;
  bool logs_input;
  const char* operation_word;  // as the result lines name the operation
  CipherOperation operation;
};

constexpr CipherNative kDecrypt{"native_decrypt",
                                "Error: Alias is NULL, exiting!!",
                                "Error: Input buffer is NULL, exiting!!",
                                "Error: PIN is NULL, exiting!!",
                                false,
                                true,
                                "Decrypt",
                                qorv_pkcs11_decrypt_with_pins};

constexpr CipherNative kEncrypt{"native_encrypt",
                                "Error: Alias is NULL, exiting",
                                "Error: Input buffer is NULL, exiting",
                                "Error: PIN is NULL, exiting",
                                true,
                                false,
                                "Encrypt",
                                qorv_pkcs11_encrypt_with_pins};

// Logs the null argument that comes first in the native's order; true if there is one.
bool first_null_argument(const CipherNative& native, jstring alias, jbyteArray data, jobject pin) {
  struct NullCheck {
    bool is_null;
    const char* message;
  };
  const NullCheck data_check{data == nullptr, native.data_null};
  const NullCheck pin_check{pin == nullptr, native.pin_null};
  const NullCheck checks[] = {{alias == nullptr, native.alias_null},
                              native.pin_checked_before_data ? pin_check : data_check,
                              native.pin_checked_before_data ? data_check : pin_check};
  for (const NullCheck& check : checks) {
    if (check.is_null) {
      JLOGE("%s", check.message);
      return true;
    }
  }
  return false;
}

void log_input(const unsigned char* bytes, jsize length) {
  JLOGD("Plain Data is ...");
  for (jsize i = 0; i < length; ++i) {
    JLOGD("inputdata[%d] = %d", static_cast<int>(i), static_cast<int>(bytes[i]));
  }
}

// The user PIN, as a String (Card's natives) or a char[] (CardKeys.transform), and the key's
// own PIN when the caller has one.
struct JavaPins {
  jstring user_text;
  jcharArray user_chars;
  jcharArray key;
  jobject user() const {
    return user_text != nullptr ? static_cast<jobject>(user_text) : user_chars;
  }
};

ScopedUtf8Chars user_pin(JNIEnv* env, const JavaPins& pins) {
  if (pins.user_text != nullptr) {
    return ScopedUtf8Chars(env, pins.user_text);
  }
  return ScopedUtf8Chars(env, pins.user_chars);
}

// What the operation gave: its result and the login the module refused, if one was.
struct Outcome {
  int result = kArgumentRefused;
  RefusedLogin refused = RefusedLogin::kNone;
};

// Runs the card operation on checked arguments; an alias that holds U+0000 is refused with
// the output left empty. Returns false when a Java string or the data could not be copied
// (OutOfMemoryError is then pending). The strings, PINs included, are released when it returns.
bool run_operation(JNIEnv* env, const CipherNative& native, jstring alias, jbyteArray data,
                   jsize length, const JavaPins& pins, jboolean padding, OutputBlock& out,
                   Outcome& outcome) {
  const ScopedUtf8Chars alias_chars(env, alias);
  if (alias_chars.c_str() == nullptr) {
    return false;
  }
  if (alias_chars.holds_nul()) {
    JLOGE("Error: Alias holds U+0000, exiting");
    return true;  // the output stays empty
  }
  const ScopedUtf8Chars user(user_pin(env, pins));
  if (user.c_str() == nullptr) {
    return false;
  }
  // Without a PIN of its own, the key's login sends the user PIN: no second copy is made.
  std::optional<ScopedUtf8Chars> own_pin;
  if (pins.key != nullptr) {
    own_pin.emplace(env, pins.key);
    if (own_pin->c_str() == nullptr) {
      return false;
    }
  }
  const ScopedUtf8Chars& own = own_pin ? *own_pin : user;
  const bool padded = padding == JNI_TRUE;
  JLOGD("padding is %d", padded ? 1 : 0);
  const InputCopy input(env, data, length);
  if (input.get() == nullptr) {
    return false;
  }
  if (native.logs_input) {
    log_input(input.get(), length);
  }
  std::memset(out.bytes, 0, sizeof out.bytes);
  outcome.result = native.operation(
      alias_chars.c_str(), static_cast<unsigned int>(alias_chars.size()), input.get(),
      static_cast<unsigned int>(length), {user.c_str(), user.size(), own.c_str(), own.size()},
      padded, out.bytes, &out.length, &outcome.refused);
  if (outcome.result != 0) {
    JLOGE("Error: %s failed: returned 0x%08x", native.operation_word,
          static_cast<unsigned>(outcome.result));
  } else {
    JLOGD(" SUCCESS: %s passed: returned 0x%08x", native.operation_word,
          static_cast<unsigned>(outcome.result));
  }
  return true;
}

jbyteArray run_cipher(JNIEnv* env, const CipherNative& native, jstring alias, jbyteArray data,
                      const JavaPins& pins, jboolean padding, Outcome& outcome) {
  OutputBlock out;
  ScopedLocalRef<jbyteArray> empty(env, env->NewByteArray(0));
  if (!empty) {
    return nullptr;  // OutOfMemoryError is pending
  }
  JLOGD("%s", native.name);
  if (first_null_argument(native, alias, data, pins.user())) {
    return empty.release();
  }
  const jsize length = env->GetArrayLength(data);
  if (static_cast<unsigned>(length) > kMaxRsaBlockBytes) {
    JLOGE("Error: Input buffer of %d bytes is longer than %u, exiting", static_cast<int>(length),
          kMaxRsaBlockBytes);
    return empty.release();
  }
  if (!run_operation(env, native, alias, data, length, pins, padding, out, outcome)) {
    return nullptr;
  }
  return as_byte_array(env, out.bytes, out.length);
}

// What CardKeys.transform leaves in its outcome array: the result, then the refused login
// (0, or CardKeys.USER_LOGIN_REFUSED, CardKeys.KEY_LOGIN_REFUSED).
constexpr jsize kOutcomeLength = 2;

jlong refused_login_code(RefusedLogin refused) {
  switch (refused) {
    case RefusedLogin::kUser:
      return 1;
    case RefusedLogin::kKey:
      return 2;
    case RefusedLogin::kNone:
      break;
  }
  return 0;
}

}  // namespace

jbyteArray native_decrypt(JNIEnv* env, jobject /*receiver*/, jstring alias, jbyteArray data,
                          jstring pin, jboolean padding) {
  Outcome outcome;
  return run_cipher(env, kDecrypt, alias, data, {pin, nullptr, nullptr}, padding, outcome);
}

jbyteArray native_encrypt(JNIEnv* env, jobject /*receiver*/, jstring alias, jbyteArray data,
                          jstring pin, jboolean padding) {
  Outcome outcome;
  return run_cipher(env, kEncrypt, alias, data, {pin, nullptr, nullptr}, padding, outcome);
}

// The operation of the decrypt or the encrypt native, with its lines (a log reader counts the
// private-key operations by their first), and with the key's own PIN apart from the user's.
jbyteArray native_transform(JNIEnv* env, jclass /*receiver*/, jstring alias, jbyteArray data,
                            jcharArray pin, jcharArray key_pin, jboolean decrypt, jboolean padding,
                            jlongArray outcome) {
  if (outcome == nullptr || env->GetArrayLength(outcome) < kOutcomeLength) {
    JLOGE("Error: the outcome array is NULL or short, exiting");
    return env->NewByteArray(0);
  }
  Outcome made;
  ScopedLocalRef<jbyteArray> result(
      env, run_cipher(env, decrypt == JNI_TRUE ? kDecrypt : kEncrypt, alias, data,
                      {nullptr, pin, key_pin}, padding, made));
  if (!result) {
    return nullptr;  // OutOfMemoryError is pending
  }
  const jlong codes[kOutcomeLength] = {static_cast<jlong>(made.result),
                                       refused_login_code(made.refused)};
  env->SetLongArrayRegion(outcome, 0, kOutcomeLength, codes);
  return result.release();
}
