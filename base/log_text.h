// Text that the log shows but the library does not write itself: labels, certificate values
// and the token record's text fields come from the card, an alias from the caller. Such text
// goes into a line only through these, so that it cannot forge a line for a reader that splits
// on another line end, nor drive a terminal: every control character but the line feed (which
// the log gives a line of its own, with its prefix) and the tab is shown escaped, and
// printable text, valid UTF-8 beyond ASCII included, stays byte for byte.
//
//   carriage return, vertical tab, form feed   \r \v \f
//   other bytes below 0x20, DEL                \xHH (ESC is \x1b)
//   U+0080 to U+009F (NEL is U+0085), U+2028,  \uHHHH
//   U+2029 as valid UTF-8
//   a byte 0x80 to 0x9F outside a valid        \xHH (a C1 control to a reader that takes
//   sequence                                   each byte as a character)
//
// Other bytes that are not valid UTF-8 (0xA0 and above) are kept: they are no control in any
// reading. A backslash is kept too, so "\r" in a label reads like an escaped carriage return.
#ifndef QORV_BASE_LOG_TEXT_H
#define QORV_BASE_LOG_TEXT_H

#include <cstddef>

// The platform's log keeps at most 1,023 bytes of a line's text, so an escaped text keeps no
// more: as many whole characters and escapes as fit. On the stack, it needs no allocation.
constexpr std::size_t kLogTextBytes = 1024;

struct LogText {
  char text[kLogTextBytes];
  const char* c_str() const { return text; }
};

// `text` up to its NUL, escaped; a null pointer shows as "(null)". Call it inside a log line's
// arguments, so that a line the build compiles out does not escape anything.
LogText log_text(const char* text);

// One byte of a text field, as the lines that show such a field byte by byte print it: escaped
// as above, taken as a character of its own (so any byte from 0x80 to 0x9F is escaped). A zero
// byte shows as nothing.
struct LogByte {
  char text[5];
  const char* c_str() const { return text; }
};
LogByte log_byte(unsigned char byte);

#endif  // QORV_BASE_LOG_TEXT_H
