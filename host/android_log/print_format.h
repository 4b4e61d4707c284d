// The formatting of __android_log_print's text, byte for byte as std::vsnprintf formats it.
#ifndef QORV_HOST_PRINT_FORMAT_H
#define QORV_HOST_PRINT_FORMAT_H

#include <cstdarg>
#include <cstddef>

namespace hostlog {

// Formats `fmt` with `args` into `out`, `capacity` bytes (at least 1), exactly as
// std::vsnprintf does: the text cut at capacity - 1 bytes and terminated; returns the length
// of the whole text, or a negative value when the C library's formatting fails. The
// conversions the library's lines use (%s, %c, %d, %i, %u, %x, %X, %% with the lengths l, ll
// and z, a width and the 0 flag) are formatted here, without the C library's stream set-up that
// costs a log line more than its text; any other format goes to std::vsnprintf whole.
int format_text(char* out, std::size_t capacity, const char* fmt, va_list args);

}  // namespace hostlog

#endif  // QORV_HOST_PRINT_FORMAT_H
