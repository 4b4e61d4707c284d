// RAII guards for JNI resources and for the native copies of Java strings.
#ifndef QORV_JNI_SCOPED_JNI_H
#define QORV_JNI_SCOPED_JNI_H

#include <jni.h>

#include <cstddef>
#include <cstring>

// Owns one local reference and deletes it when it goes out of scope.
template <typename T>
class ScopedLocalRef {
 public:
  ScopedLocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
  ScopedLocalRef(ScopedLocalRef&& other) noexcept : env_(other.env_), ref_(other.release()) {}
  ScopedLocalRef(const ScopedLocalRef&) = delete;
  ScopedLocalRef& operator=(const ScopedLocalRef&) = delete;
  ~ScopedLocalRef() { reset(); }

  void reset(T ref = nullptr) {
    if (ref_ != nullptr) {
      env_->DeleteLocalRef(ref_);
    }
    ref_ = ref;
  }
  // Hands the reference over to the caller, typically as a native's result.
  [[nodiscard]] T release() {
    T ref = ref_;
    ref_ = nullptr;
    return ref;
  }
  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  JNIEnv* env_;
  T ref_;
};

// Overwrites memory that held a secret (a PIN, plaintext) with zeros before it is let go. A C
// symbol, so that the unit tests can wrap it by its plain name (--wrap=wipe_bytes).
extern "C" void wipe_bytes(void* bytes, std::size_t size);

// A Java string as standard UTF-8 bytes, NUL-terminated, with their count. Characters outside
// the Basic Multilingual Plane become their four-byte form, U+0000 the byte 0, and an
// unpaired surrogate '?', as Java's own String.getBytes(UTF_8) gives them. The bytes are
// wiped when the guard goes, since a string may be a PIN.
class ScopedUtf8Chars {
 public:
  // On failure (string too long for memory) c_str() is null and OutOfMemoryError is pending.
  ScopedUtf8Chars(JNIEnv* env, jstring string);
  // The same for the chars of an array, which a caller can wipe where it cannot wipe a String.
  ScopedUtf8Chars(JNIEnv* env, jcharArray chars);
  ScopedUtf8Chars(const ScopedUtf8Chars&) = delete;
  ScopedUtf8Chars& operator=(const ScopedUtf8Chars&) = delete;
  ~ScopedUtf8Chars();

  const char* c_str() const { return bytes_; }
  std::size_t size() const { return size_; }
  // Whether the string held U+0000: as a C text it would end there, so as a label it would
  // name another label (its prefix).
  bool holds_nul() const { return std::strlen(bytes_) != size_; }

 private:
  // Copies `length` UTF-16 units with `copy(length, units)` and encodes them.
  template <typename Copy>
  void encode(JNIEnv* env, jsize length, const Copy& copy);

  char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

#endif  // QORV_JNI_SCOPED_JNI_H
