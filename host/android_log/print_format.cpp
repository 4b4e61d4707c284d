#include "print_format.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace hostlog {
namespace {

static_assert(sizeof(std::size_t) == sizeof(unsigned long), "z is read as l");

// The widest field formatted here; a wider one goes to the C library.
constexpr unsigned kMaxWidth = 4096;
// Up to this many bytes are copied one by one, not by a call to memcpy.
constexpr std::size_t kShortCopy = 16;

// The text being formatted: bytes past the capacity are counted, not stored.
class Text {
 public:
  Text(char* out, std::size_t capacity) : out_(out), room_(capacity - 1) {}
  void put(const char* bytes, std::size_t count) {
    const std::size_t stored = used_ >= room_ ? 0 : count < room_ - used_ ? count : room_ - used_;
    if (stored > kShortCopy) {
      std::memcpy(out_ + used_, bytes, stored);
    } else {
      for (std::size_t i = 0; i < stored; ++i) {  // a call would cost more than these bytes
        out_[used_ + i] = bytes[i];
      }
    }
    used_ += count;
  }
  void put(char c) {
    if (used_ < room_) {
      out_[used_] = c;
    }
    ++used_;
  }
  void repeat(char c, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      put(c);
    }
  }
  // Terminates the text; its whole length.
  std::size_t finish() {
    out_[used_ < room_ ? used_ : room_] = '\0';
    return used_;
  }

 private:
  char* out_;
  std::size_t room_;
  std::size_t used_ = 0;
};

// One conversion's flags, width and length, as far as this formatter takes them.
struct Directive {
  bool zero = false;
  unsigned width = 0;
  int longs = 0;  // 1 for l and z, 2 for ll
  char conversion = '\0';
};

// Reads the conversion after a '%' at *fmt and moves past it; false for one this formatter
// leaves to the C library (other flags, a precision, a width from the arguments, other
// lengths and conversions).
bool read_directive(const char** fmt, Directive* directive) {
  const char* p = *fmt;
  for (; *p == '0'; ++p) {
    directive->zero = true;
  }
  for (; *p >= '0' && *p <= '9'; ++p) {
    directive->width = directive->width * 10 + static_cast<unsigned>(*p - '0');
    if (directive->width > kMaxWidth) {
      return false;
    }
  }
  for (; *p == 'l' && directive->longs < 2; ++p) {
    ++directive->longs;
  }
  if (*p == 'z' && directive->longs == 0) {
    directive->longs = 1;  // size_t is unsigned long, and its signed kin long
    ++p;
  }
  directive->conversion = *p;
  *fmt = p + 1;
  switch (*p) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      return true;
    case 's':
    case 'c':
      return directive->longs == 0 && !directive->zero;
    case '%':
      return directive->longs == 0 && !directive->zero && directive->width == 0;
    default:
      return false;
  }
}

// The field's bytes, right-aligned in its width: blanks before them, or zeros after the sign.
// `sign` is '-' or none ('\0').
void put_field(Text* text, const Directive& directive, char sign, const char* bytes,
               std::size_t count) {
  if (directive.width == 0 && sign == '\0') {
    text->put(bytes, count);
    return;
  }
  const std::size_t length = (sign != '\0' ? 1 : 0) + count;
  const std::size_t pad = directive.width > length ? directive.width - length : 0;
  if (!directive.zero) {
    text->repeat(' ', pad);
  }
  if (sign != '\0') {
    text->put(sign);
  }
  if (directive.zero) {
    text->repeat('0', pad);
  }
  text->put(bytes, count);
}

// The digits of `value` in `Base`, written backwards so that they end at `end`; where they
// start. A constant base makes the division a multiplication, and a value of 32 bits takes the
// shorter one.
template <unsigned Base>
char* digits_of(unsigned long long value, const char* digits, char* end) {
  char* p = end;
  for (; value > 0xFFFFFFFFULL; value /= Base) {
    *--p = digits[value % Base];
  }
  auto low = static_cast<std::uint32_t>(value);
  do {
    *--p = digits[low % Base];
    low /= Base;
  } while (low != 0);
  return p;
}

void put_integer(Text* text, const Directive& directive, va_list* args) {
  const bool is_signed = directive.conversion == 'd' || directive.conversion == 'i';
  unsigned long long magnitude = 0;
  bool negative = false;
  if (is_signed) {
    long long value = 0;
    // long and long long are one width here, but va_arg must be given the type that was passed.
    if (directive.longs == 2) {
      value = va_arg(*args, long long);
    } else if (directive.longs == 1) {  // NOLINT(bugprone-branch-clone)
      value = va_arg(*args, long);
    } else {
      value = va_arg(*args, int);
    }
    negative = value < 0;
    magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                         : static_cast<unsigned long long>(value);
  } else if (directive.longs == 2) {
    magnitude = va_arg(*args, unsigned long long);
  } else if (directive.longs == 1) {  // NOLINT(bugprone-branch-clone): as above
    magnitude = va_arg(*args, unsigned long);
  } else {
    magnitude = va_arg(*args, unsigned);
  }
  char shown[24];
  char* const end = shown + sizeof shown;
  const char* first =
      directive.conversion == 'x'   ? digits_of<16>(magnitude, "0123456789abcdef", end)
      : directive.conversion == 'X' ? digits_of<16>(magnitude, "0123456789ABCDEF", end)
                                    : digits_of<10>(magnitude, "0123456789", end);
  put_field(text, directive, negative ? '-' : '\0', first, static_cast<std::size_t>(end - first));
}

// Formats the whole text here; false, with the text unfinished, at a conversion it leaves to
// the C library or at a null string (which the C library shows in its own way).
bool format_here(Text* text, const char* fmt, va_list* args) {
  for (;;) {
    const char* literal = fmt;
    for (; *fmt != '%' && *fmt != '\0'; ++fmt) {
    }
    text->put(literal, static_cast<std::size_t>(fmt - literal));
    if (*fmt == '\0') {
      return true;
    }
    ++fmt;
    Directive directive;
    if (!read_directive(&fmt, &directive)) {
      return false;
    }
    if (directive.conversion == '%') {
      text->put('%');
    } else if (directive.conversion == 'c') {
      const auto c = static_cast<char>(static_cast<unsigned char>(va_arg(*args, int)));
      put_field(text, directive, '\0', &c, 1);
    } else if (directive.conversion == 's') {
      const char* s = va_arg(*args, const char*);
      if (s == nullptr) {
        return false;
      }
      put_field(text, directive, '\0', s, std::strlen(s));
    } else {
      put_integer(text, directive, args);
    }
  }
}

}  // namespace

int format_text(char* out, std::size_t capacity, const char* fmt, va_list args) {
  va_list here;
  va_copy(here, args);
  Text text(out, capacity);
  const bool formatted = format_here(&text, fmt, &here);
  va_end(here);
  if (!formatted) {
    return std::vsnprintf(out, capacity, fmt, args);
  }
  const std::size_t length = text.finish();
  return length <= static_cast<std::size_t>(INT_MAX) ? static_cast<int>(length) : -1;
}

}  // namespace hostlog
