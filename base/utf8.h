// The shape of UTF-8 sequences, for the code that decodes text from the card and the code
// that escapes it for the log.
#ifndef QORV_BASE_UTF8_H
#define QORV_BASE_UTF8_H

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

#endif  // QORV_BASE_UTF8_H
