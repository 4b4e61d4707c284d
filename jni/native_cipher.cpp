#include <cstring>

#include "cipher_buffers.h"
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
