// The native buffers of a private-key operation: the one block it writes, and the copy of the
// Java input, both wiped when they go since either may hold plaintext.
#ifndef QORV_JNI_CIPHER_BUFFERS_H
#define QORV_JNI_CIPHER_BUFFERS_H

#include <jni.h>

#include "jni_bridge.h"
#include "scoped_jni.h"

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

#endif  // QORV_JNI_CIPHER_BUFFERS_H
