// The shape of UTF-8 sequences, for the code that decodes text from the card and the code
// that escapes it for the log.
#ifndef QORV_BASE_UTF8_H
#define QORV_BASE_UTF8_H

#include <cstddef>
#include <cstdint>

inline bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The sequence a UTF-8 lead byte starts: how many continuation bytes follow, the range the
// first of them must lie in (which rules out overlong forms and values beyond U+10FFFF), and
// the lead's payload bits. `follow` is -1 for a byte that starts nothing.
struct Utf8Lead {
  int follow;
  unsigned char low;
  unsigned char high;
  std::uint32_t bits;
};

inline Utf8Lead utf8_lead(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) {
    return {1, 0x80, 0xBF, byte & 0x1Fu};
  }
  if (byte >= 0xE0 && byte <= 0xEF) {
    return {2, static_cast<unsigned char>(byte == 0xE0 ? 0xA0 : 0x80), 0xBF, byte & 0x0Fu};
  }
  if (byte >= 0xF0 && byte <= 0xF4) {
    const unsigned char low = byte == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = byte == 0xF4 ? 0x8F : 0xBF;
    return {3, low, high, byte & 0x07u};
  }
  return {-1, 0, 0, 0};
}

inline bool is_surrogate(std::uint32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}

// Whether the `size` bytes at `bytes` are well-formed UTF-8 (no overlong form, no surrogate,
// nothing beyond U+10FFFF); a NUL byte is U+0000, which is well-formed.
inline bool is_utf8(const unsigned char* bytes, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    const unsigned char byte = bytes[i++];
    if (byte < 0x80) {
      continue;
    }
    const Utf8Lead lead = utf8_lead(byte);
    if (lead.follow < 0 || size - i < static_cast<std::size_t>(lead.follow)) {
      return false;
    }
    std::uint32_t cp = lead.bits;
    for (int taken = 0; taken < lead.follow; ++taken) {
      const unsigned char next = bytes[i++];
      const bool fits = taken == 0 ? next >= lead.low && next <= lead.high : is_continuation(next);
      if (!fits) {
        return false;
      }
      cp = (cp << 6) | (next & 0x3Fu);
    }
    if (is_surrogate(cp)) {
      return false;
    }
  }
  return true;
}

#endif  // QORV_BASE_UTF8_H
