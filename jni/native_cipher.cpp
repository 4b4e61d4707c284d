#include <cstring>

#include "jni_bridge.h"
#include "scoped_jni.h"

namespace {

// The card operations under one signature (encryption takes a wider data length).
using CardOperation = int (*)(const char* alias, unsigned int alias_len, const unsigned char* in,
                              unsigned int in_len, const char* pin, unsigned long long pin_len,
                              bool padding, unsigned char* out, unsigned int* out_len);

int encrypt_block(const char* alias, unsigned int alias_len, const unsigned char* in,
                  unsigned int in_len, const char* pin, unsigned long long pin_len, bool padding,
                  unsigned char* out, unsigned int* out_len) {
  return qorv_pkcs11_encrypt(alias, alias_len, in, in_len, pin, pin_len, padding, out, out_len);
}

// What tells the two natives apart: their names, texts, check order and operation.
struct CipherNative {
  const char* name;
  const char* alias_null;
  const char* data_null;
  const char* pin_null;
  bool pin_checked_before_data;
  bool logs_input;
  const char* operation_word;  // as the result lines name the operation
  CardOperation operation;
};

constexpr CipherNative kDecrypt{"native_decrypt",
                                "Error: Alias is NULL, exiting!!",
                                "Error: Input buffer is NULL, exiting!!",
                                "Error: PIN is NULL, exiting!!",
                                false,
                                true,
                                "Decrypt",
                                qorv_pkcs11_decrypt};

constexpr CipherNative kEncrypt{"native_encrypt",
                                "Error: Alias is NULL, exiting",
                                "Error: Input buffer is NULL, exiting",
                                "Error: PIN is NULL, exiting",
                                true,
                                false,
                                "Encrypt",
                                encrypt_block};

// The card operations are not told the output's size. The operations keep to one block of
// kMaxRsaBlockBytes given data of at most that length, so this area is one block long and
// longer data is refused here.
struct OutputBlock {
  OutputBlock() = default;
  OutputBlock(const OutputBlock&) = delete;
  OutputBlock& operator=(const OutputBlock&) = delete;
  ~OutputBlock() { wipe_bytes(bytes, sizeof bytes); }  // it may hold plaintext
  unsigned char bytes[kMaxRsaBlockBytes] = {};
  unsigned int length = 0;
};

// The native copy of the Java data, wiped and released with delete[] on every path.
class InputCopy {
 public:
  InputCopy(JNIEnv* env, jbyteArray data, jsize length)
      : bytes_(as_unsigned_char_array(env, data)), size_(static_cast<std::size_t>(length)) {}
  InputCopy(const InputCopy&) = delete;
  InputCopy& operator=(const InputCopy&) = delete;
  ~InputCopy() {
    if (bytes_ != nullptr) {
      wipe_bytes(bytes_, size_);
      delete[] bytes_;
    }
  }
  const unsigned char* get() const { return bytes_; }

 private:
  unsigned char* bytes_;
  std::size_t size_;
};

// Logs the null argument that comes first in the native's order; true if there is one.
bool first_null_argument(const CipherNative& native, jstring alias, jbyteArray data, jstring pin) {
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

// Runs the card operation on checked arguments; an alias that holds U+0000 is refused with
// the output left empty. Returns false when a Java string or the data could not be copied
// (OutOfMemoryError is then pending). The strings, PIN included, are released when it returns.
bool run_operation(JNIEnv* env, const CipherNative& native, jstring alias, jbyteArray data,
                   jsize length, jstring pin, jboolean padding, OutputBlock& out) {
  const ScopedUtf8Chars alias_chars(env, alias);
  if (alias_chars.c_str() == nullptr) {
    return false;
  }
  if (alias_chars.holds_nul()) {
    JLOGE("Error: Alias holds U+0000, exiting");
    return true;  // the output stays empty
  }
  const ScopedUtf8Chars pin_chars(env, pin);
  if (pin_chars.c_str() == nullptr) {
    return false;
  }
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
  const int result =
      native.operation(alias_chars.c_str(), static_cast<unsigned int>(alias_chars.size()),
                       input.get(), static_cast<unsigned int>(length), pin_chars.c_str(),
                       pin_chars.size(), padded, out.bytes, &out.length);
  if (result != 0) {
    JLOGE("Error: %s failed: returned 0x%08x", native.operation_word,
          static_cast<unsigned>(result));
  } else {
    JLOGD(" SUCCESS: %s passed: returned 0x%08x", native.operation_word,
          static_cast<unsigned>(result));
  }
  return true;
}

jbyteArray run_cipher(JNIEnv* env, const CipherNative& native, jstring alias, jbyteArray data,
                      jstring pin, jboolean padding) {
  OutputBlock out;
  ScopedLocalRef<jbyteArray> empty(env, env->NewByteArray(0));
  if (!empty) {
    return nullptr;  // OutOfMemoryError is pending
  }
  JLOGD("%s", native.name);
  if (first_null_argument(native, alias, data, pin)) {
    return empty.release();
  }
  const jsize length = env->GetArrayLength(data);
  if (static_cast<unsigned>(length) > kMaxRsaBlockBytes) {
    JLOGE("Error: Input buffer of %d bytes is longer than %u, exiting", static_cast<int>(length),
          kMaxRsaBlockBytes);
    return empty.release();
  }
  if (!run_operation(env, native, alias, data, length, pin, padding, out)) {
    return nullptr;
  }
  return as_byte_array(env, out.bytes, out.length);
}

}  // namespace

jbyteArray native_decrypt(JNIEnv* env, jobject /*receiver*/, jstring alias, jbyteArray data,
                          jstring pin, jboolean padding) {
  return run_cipher(env, kDecrypt, alias, data, pin, padding);
}

jbyteArray native_encrypt(JNIEnv* env, jobject /*receiver*/, jstring alias, jbyteArray data,
                          jstring pin, jboolean padding) {
  return run_cipher(env, kEncrypt, alias, data, pin, padding);
}

namespace {

constexpr const char* kTransform = "native_transform";

// What CardKeys.transform leaves in its outcome array: the result, then the refused login.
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

// The key operation on checked arguments, its PINs' bytes wiped when it returns. Returns false
// when a Java text could not be copied (OutOfMemoryError is then pending).
bool run_transform(JNIEnv* env, jstring alias, jbyteArray data, jsize length, jcharArray pin,
                   jcharArray key_pin, bool decrypt, bool padding, OutputBlock& out,
                   jlong* outcome) {
  const ScopedUtf8Chars alias_chars(env, alias);
  if (alias_chars.c_str() == nullptr) {
    return false;
  }
  if (alias_chars.holds_nul()) {
    JLOGE("Error: Alias holds U+0000, exiting");
    outcome[0] = kArgumentRefused;
    return true;
  }
  const ScopedUtf8Chars user(env, pin);
  if (user.c_str() == nullptr) {
    return false;
  }
  // Without a PIN of its own, the key's login sends the user PIN.
  const ScopedUtf8Chars own(env, key_pin != nullptr ? key_pin : pin);
  if (own.c_str() == nullptr) {
    return false;
  }
  const InputCopy input(env, data, length);
  if (input.get() == nullptr) {
    return false;
  }
  const OperationPins pins{user.c_str(), user.size(), own.c_str(), own.size()};
  const auto alias_len = static_cast<unsigned int>(alias_chars.size());
  const auto in_len = static_cast<unsigned int>(length);
  RefusedLogin refused = RefusedLogin::kNone;
  std::memset(out.bytes, 0, sizeof out.bytes);
  const int result =
      decrypt ? qorv_pkcs11_decrypt_with_pins(alias_chars.c_str(), alias_len, input.get(), in_len,
                                              pins, padding, out.bytes, &out.length, &refused)
              : qorv_pkcs11_encrypt_with_pins(alias_chars.c_str(), alias_len, input.get(), in_len,
                                              pins, padding, out.bytes, &out.length, &refused);
  if (result != 0) {
    out.length = 0;
    JLOGE("Error: %s failed: returned 0x%08x", decrypt ? "Decrypt" : "Encrypt",
          static_cast<unsigned>(result));
  }
  outcome[0] = static_cast<jlong>(result);
  outcome[1] = refused_login_code(refused);
  return true;
}

}  // namespace

jbyteArray native_transform(JNIEnv* env, jclass /*receiver*/, jstring alias, jbyteArray data,
                            jcharArray pin, jcharArray key_pin, jboolean decrypt, jboolean padding,
                            jlongArray outcome) {
  JLOGD("%s", kTransform);
  OutputBlock out;
  jlong result[kOutcomeLength] = {kArgumentRefused, 0};
  if (outcome == nullptr || env->GetArrayLength(outcome) < kOutcomeLength) {
    JLOGE("Error: the outcome array is NULL or short, exiting");
    return as_byte_array(env, out.bytes, 0);
  }
  if (alias == nullptr || data == nullptr || pin == nullptr) {
    JLOGE("Error: Alias, input buffer or PIN is NULL, exiting");
  } else {
    const jsize length = env->GetArrayLength(data);
    if (static_cast<unsigned>(length) > kMaxRsaBlockBytes) {
      JLOGE("Error: Input buffer of %d bytes is longer than %u, exiting", static_cast<int>(length),
            kMaxRsaBlockBytes);
    } else if (!run_transform(env, alias, data, length, pin, key_pin, decrypt == JNI_TRUE,
                              padding == JNI_TRUE, out, result)) {
      return nullptr;
    }
  }
  env->SetLongArrayRegion(outcome, 0, kOutcomeLength, result);
  return as_byte_array(env, out.bytes, out.length);
}
