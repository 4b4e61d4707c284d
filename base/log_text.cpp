#include "log_text.h"

#include <cstdint>
#include <cstring>

#include "utf8.h"

namespace {

// The longest escape, "\uHHHH", and the longest character kept, four bytes.
constexpr std::size_t kLongestUnit = 6;

// One unit of the escaped text: the bytes it takes from the input, and what it shows.
struct Unit {
  std::size_t taken;
  std::size_t length;
  char shown[kLongestUnit];
};

Unit kept(const unsigned char* bytes, std::size_t count) {
  Unit unit{count, count, {}};
  std::memcpy(unit.shown, bytes, count);
  return unit;
}

// "\<prefix>" and `value` in `digits` lower-case hexadecimal digits.
Unit escape(std::size_t taken, char prefix, std::uint32_t value, int digits) {
  static const char kHex[] = "0123456789abcdef";
  Unit unit{taken, static_cast<std::size_t>(digits) + 2, {'\\', prefix}};
  for (int i = 0; i < digits; ++i) {
    unit.shown[2 + i] = kHex[(value >> (4 * (digits - 1 - i))) & 0xF];
  }
  return unit;
}

Unit escaped_byte(unsigned char byte) {
  switch (byte) {
    case '\r':
      return Unit{1, 2, {'\\', 'r'}};
    case '\v':
      return Unit{1, 2, {'\\', 'v'}};
    case '\f':
      return Unit{1, 2, {'\\', 'f'}};
    default:
      return escape(1, 'x', byte, 2);
  }
}

bool is_control_byte(unsigned char byte) {
  return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F;
}

bool is_control_code_point(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// The length of the well-formed UTF-8 sequence at `bytes`, with its code point; 0 when there
// is none there. Reads no byte after the first that breaks the sequence, so never past a NUL.
std::size_t utf8_sequence(const unsigned char* bytes, std::uint32_t* cp) {
  const Utf8Lead lead = utf8_lead(bytes[0]);
  if (lead.follow < 0) {
    return 0;
  }
  *cp = lead.bits;
  for (int i = 1; i <= lead.follow; ++i) {
    const unsigned char next = bytes[i];
    const bool fits = i == 1 ? next >= lead.low && next <= lead.high : is_continuation(next);
    if (!fits) {
      return 0;
    }
    *cp = (*cp << 6) | (next & 0x3Fu);
  }
  return is_surrogate(*cp) ? 0 : static_cast<std::size_t>(lead.follow) + 1;
}

// The unit that starts at `bytes`, whose first byte is not NUL.
Unit next_unit(const unsigned char* bytes) {
  const unsigned char byte = bytes[0];
  if (byte < 0x80) {
    return is_control_byte(byte) ? escaped_byte(byte) : kept(bytes, 1);
  }
  std::uint32_t cp = 0;
  const std::size_t length = utf8_sequence(bytes, &cp);
  if (length == 0) {
    return byte < 0xA0 ? escaped_byte(byte) : kept(bytes, 1);
  }
  return is_control_code_point(cp) ? escape(length, 'u', cp, 4) : kept(bytes, length);
}

}  // namespace

LogText log_text(const char* text) {
  LogText out;
  if (text == nullptr) {
    text = "(null)";
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t used = 0;
  while (*bytes != 0) {
    const Unit unit = next_unit(bytes);
    if (unit.length > sizeof out.text - 1 - used) {
      break;  // the platform would cut the line here anyway
    }
    std::memcpy(out.text + used, unit.shown, unit.length);
    used += unit.length;
    bytes += unit.taken;
  }
  out.text[used] = '\0';
  return out;
}

LogByte log_byte(unsigned char byte) {
  LogByte out{};
  if (byte == 0) {
    return out;
  }
  const bool escaped = is_control_byte(byte) || (byte >= 0x80 && byte < 0xA0);
  const Unit unit = escaped ? escaped_byte(byte) : kept(&byte, 1);
  std::memcpy(out.text, unit.shown, unit.length);
  return out;
}
