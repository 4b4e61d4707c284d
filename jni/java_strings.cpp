#include <cstring>
#include <memory>
#include <new>

#include "jni_bridge.h"
#include "scoped_jni.h"

namespace {

bool is_high_surrogate(jchar c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low_surrogate(jchar c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Appends the UTF-8 form of one code point at `out` and returns the byte after it.
char* put_utf8(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Encodes UTF-16 units as UTF-8 into `out`, which holds at least 3 bytes per unit.
std::size_t encode_utf8(const jchar* units, std::size_t count, char* out) {
  char* const start = out;
  for (std::size_t i = 0; i < count; ++i) {
    const jchar unit = units[i];
    if (is_high_surrogate(unit) && i + 1 < count && is_low_surrogate(units[i + 1])) {
      const std::uint32_t cp = 0x10000 + ((unit - 0xD800u) << 10) + (units[i + 1] - 0xDC00u);
      out = put_utf8(out, cp);
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      *out++ = '?';
    } else {
      out = put_utf8(out, unit);
    }
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace

void wipe_bytes(void* bytes, std::size_t size) {
  // Written through volatile so that the compiler keeps stores to memory about to be freed.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
  while (size-- > 0) {
    *p++ = 0;
  }
}

ScopedUtf8Chars::ScopedUtf8Chars(JNIEnv* env, jstring string) {
  const jsize length = env->GetStringLength(string);
  const std::size_t units = length > 0 ? static_cast<std::size_t>(length) : 0;
  std::unique_ptr<jchar[]> utf16(new (std::nothrow) jchar[units + 1]);
  bytes_ = new (std::nothrow) char[3 * units + 1];
  if (!utf16 || bytes_ == nullptr) {
    delete[] bytes_;
    bytes_ = nullptr;
    throwOutOfMemoryError(env);
    return;
  }
  env->GetStringRegion(string, 0, length, utf16.get());
  size_ = encode_utf8(utf16.get(), units, bytes_);
  bytes_[size_] = '\0';
  wipe_bytes(utf16.get(), units * sizeof(jchar));
}

ScopedUtf8Chars::~ScopedUtf8Chars() {
  if (bytes_ != nullptr) {
    wipe_bytes(bytes_, size_);
    delete[] bytes_;
  }
}
