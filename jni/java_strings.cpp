/*
 * Converts text between Java's UTF-16 and standard UTF-8, replacing ill-formed input instead of
 * failing. Text bound for Java passes through decode_utf8 into a temporary buffer and then
 * NewString; text from a Java String or char[] is copied out, encoded and held, zero-terminated,
 * by a ScopedUtf8Chars. Buffers are sized for the worst case beforehand, so the conversion loops
 * make no bounds checks on their output.
 */
#include <cstring>
#include <limits>
#include <memory>

#include "base/arrays.h"
#include "base/utf8.h"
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
  // Each range takes one byte more than the one before: U+20AC falls in the third and becomes E2
  // 82 AC.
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

}  // namespace

// `out` needs room for three bytes per unit; no terminator is written.
std::size_t encode_utf8(const jchar* units, std::size_t count, char* out) {
  char* const start = out;
  for (std::size_t i = 0; i < count; ++i) {
    const jchar unit = units[i];
    if (is_high_surrogate(unit) && i + 1 < count && is_low_surrogate(units[i + 1])) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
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

std::size_t decode_utf8(const unsigned char* bytes, std::size_t size, jchar* out) {
  constexpr jchar kReplacement = 0xFFFD;
  jchar* const start = out;
  std::size_t i = 0;
  while (i < size) {
    const unsigned char byte = bytes[i++];
    if (byte < 0x80) {
      *out++ = byte;
      continue;
    }
    const Utf8Lead lead = utf8_lead(byte);
    std::uint32_t cp = lead.bits;
    int taken = 0;
    // A sequence broken off early stands for one U+FFFD, together with the bytes that
    // began it correctly; the byte that broke it starts afresh.
    while (taken < lead.follow && i < size) {
      const unsigned char next = bytes[i];
      // The lead byte sets the bounds of the second byte; later ones need only be continuation
      // bytes.
      const bool fits = taken == 0 ? next >= lead.low && next <= lead.high : is_continuation(next);
      if (!fits) {
        // `i` still points at the offending byte: E2 82 41 gives U+FFFD and then 'A'.
        break;
      }
      cp = (cp << 6) | (next & 0x3Fu);
      ++i;
      ++taken;
    }
    // An encoded surrogate is one ill-formed sequence as a whole, as Java decodes it.
    if (lead.follow < 0 || taken < lead.follow || is_surrogate(cp)) {
      *out++ = kReplacement;
    } else if (cp >= 0x10000) {
      *out++ = static_cast<jchar>(0xD800 + ((cp - 0x10000) >> 10));
      *out++ = static_cast<jchar>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      *out++ = static_cast<jchar>(cp);
    }
  }
  return static_cast<std::size_t>(out - start);
}

jstring new_string_from_utf8(JNIEnv* env, const char* bytes, std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<jsize>::max())) {
    throwOutOfMemoryError(env);
    return nullptr;
  }
  // No byte gives more than one UTF-16 unit: a pair comes from four bytes.
  const std::unique_ptr<jchar[]> units = new_array<jchar>(size > 0 ? size : 1);
  if (!units) {
    throwOutOfMemoryError(env);
    return nullptr;
  }
  const std::size_t count =
      decode_utf8(reinterpret_cast<const unsigned char*>(bytes), size, units.get());
  // `count` is at most `size`, which was checked against jsize above, so the cast keeps its value.
  return env->NewString(units.get(), static_cast<jsize>(count));
}

ScopedUtf8Chars::ScopedUtf8Chars(JNIEnv* env, jstring string) {
  encode(env, env->GetStringLength(string), [env, string](jsize length, jchar* units) {
    env->GetStringRegion(string, 0, length, units);
  });
}

ScopedUtf8Chars::ScopedUtf8Chars(JNIEnv* env, jcharArray chars) {
  encode(env, env->GetArrayLength(chars), [env, chars](jsize length, jchar* units) {
    env->GetCharArrayRegion(chars, 0, length, units);
  });
}

template <typename Copy>
void ScopedUtf8Chars::encode(JNIEnv* env, jsize length, const Copy& copy) {
  const std::size_t units = length > 0 ? static_cast<std::size_t>(length) : 0;
  const std::unique_ptr<jchar[]> utf16 = new_array<jchar>(units + 1);
  // One unit needs at most three bytes and a pair four, so 10 units get 31 bytes with the
  // terminator. The product is 64-bit so that it cannot wrap where size_t has 32 bits.
  bytes_ = new_array<char>(3 * std::uint64_t{units} + 1).release();
  // Either allocation may have failed alone; bytes_ is freed and nulled so that the destructor has
  // nothing left to wipe or free.
  if (!utf16 || bytes_ == nullptr) {
    delete[] bytes_;
    bytes_ = nullptr;
    throwOutOfMemoryError(env);
    return;
  }
  copy(length, utf16.get());
  size_ = encode_utf8(utf16.get(), units, bytes_);
  bytes_[size_] = '\0';
  // Clears the intermediate copy before its memory is freed; the destructor does the same for the
  // UTF-8 text.
  wipe_bytes(utf16.get(), units * sizeof(jchar));
}

ScopedUtf8Chars::~ScopedUtf8Chars() {
  if (bytes_ != nullptr) {
    wipe_bytes(bytes_, size_);
    delete[] bytes_;
  }
}
