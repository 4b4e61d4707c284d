/*
 * Checks the text escaping that log lines go through, from the exact output down to the properties
 * it must hold for arbitrary bytes. Two tables pin what given inputs become: one for which
 * characters are escaped, one for where long text is cut. A sweep then feeds in each short string
 * over a chosen set of bytes and judges the result with a small scanner of its own, so it needs no
 * expected strings. The last table covers the variant that takes a single byte.
 */
#include "base/log_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Input goes in as a C string, so a zero byte would end it early. The result is copied into a
// std::string while the temporary that log_text returns is still alive.
std::string escaped(const std::string& text) {
  return log_text(text.c_str()).c_str();
}

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) {
    all += text;
  }
  return all;
}

const std::string kEmoji = "\xf0\x9f\x98\x80";

TEST(LogText, EscapesEveryControlAndKeepsPrintableTextByteForByte) {
  // Some literals are split because a hex escape swallows each hex digit after it: "\x85" followed
  // directly by b would read as one escape. In the malformed rows a broken sequence is judged byte
  // by byte: of F4 90 80 80, F4 stays and the other three are escaped.
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"printable ASCII, backslash and quote", "alice \\ \"bob\" ~", "alice \\ \"bob\" ~"},
      {"UTF-8 beyond ASCII", "Zo\xc3\xab \xe8\xad\x89\xe6\x9b\xb8 \xf0\x9f\x98\x80",
       "Zo\xc3\xab \xe8\xad\x89\xe6\x9b\xb8 \xf0\x9f\x98\x80"},
      {"line feed and tab, which the log handles", "one\ntwo\tthree", "one\ntwo\tthree"},
      {"carriage return forging a line", "ok\rE/QORV-PKCS11: C_Login returned 160",
       "ok\\rE/QORV-PKCS11: C_Login returned 160"},
      {"vertical tab and form feed", "a\vb\fc", "a\\vb\\fc"},
      {"an escape sequence that clears the screen", "\x1b[2J\x1b[31mred\x1b[0m",
       "\\x1b[2J\\x1b[31mred\\x1b[0m"},
      {"an operating system command (window title)", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"DEL and the other C0 bytes", "\x01\x08\x1f\x7f", "\\x01\\x08\\x1f\\x7f"},
      {"NEL in UTF-8",
       "a\xc2\x85"
       "b",
       "a\\u0085b"},
      {"the C1 CSI and ST in UTF-8",
       "\xc2\x9b"
       "2J\xc2\x9c",
       "\\u009b2J\\u009c"},
      {"U+2028 and U+2029",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c"},
      {"U+00A0 and U+2027, next to them, kept", "\xc2\xa0\xe2\x80\xa7", "\xc2\xa0\xe2\x80\xa7"},
      // Not UTF-8: a byte 0x80 to 0x9F is a C1 control to a reader of single bytes; the rest
      // stays.
      {"a lone NEL byte and CSI byte",
       "a\x85"
       "b\x9b"
       "2J",
       "a\\x85b\\x9b2J"},
      {"a lone byte 0xA0 and above", "caf\xe9 \xff", "caf\xe9 \xff"},
      {"U+2028 cut short at the end", "a\xe2\x80", "a\xe2\\x80"},
      {"U+2028 cut short by a line end", "a\xe2\x80\rb", "a\xe2\\x80\\rb"},
      {"an overlong carriage return", "\xc0\x8d", "\xc0\\x8d"},
      {"an overlong NEL", "\xe0\x82\x85", "\xe0\\x82\\x85"},
      {"an encoded surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.text), c.shown) << c.what;
  }
  // Outside the table because a std::string cannot carry a null pointer.
  EXPECT_STREQ(log_text(nullptr).c_str(), "(null)");
}

// Escaped text keeps what the platform's log keeps of a line, 1,023 bytes, as whole
// characters and escapes: none is cut in two.
TEST(LogText, KeepsWholeCharactersAndEscapesUpToTheLogsCut) {
  const std::string a1019(1019, 'a');
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"a long label", std::string(5000, 'x'), std::string(1023, 'x')},
      {"an escape that fits to the last byte", a1019 + "\x1b" + "b", a1019 + "\\x1b"},
      {"an escape that would pass it", a1019 + "a\x1b", a1019 + "a"},
      {"a character that fits to the last byte",
       a1019 + "aa\xc3\xa9"
               "b",
       a1019 + "aa\xc3\xa9"},
      {"a character that would pass it", a1019 + "aaa\xc3\xa9", a1019 + "aaa"},
      {"a code point escape that would pass it", a1019 + "\xc2\x85", a1019},
      {"four-byte characters to the cut", repeated(kEmoji, 300), repeated(kEmoji, 255)},
  };
  for (const auto& c : cases) {
    const std::string shown = escaped(c.text);
    EXPECT_EQ(shown, c.shown) << c.what;
    EXPECT_LE(shown.size(), 1023u) << c.what;
  }
}

// Whatever the bytes, what comes out holds no control but the line feed and the tab, and no
// byte 0x80 to 0x9F but inside a well-formed sequence of a character that is no control.
bool holds_only_safe_text(const std::string& shown) {
  // Unsigned, since a plain char may be signed and the comparisons with 0x80 and above would then
  // fail.
  const auto* p = reinterpret_cast<const unsigned char*>(shown.c_str());
  while (*p != 0) {
    const unsigned char byte = *p;
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
      return false;
    }
    // Reached only where a character should start, as the loop at the end has already stepped over
    // the continuation bytes that belong to a lead byte.
    if (byte >= 0x80 && byte < 0xA0) {
      return false;  // a continuation byte outside a sequence
    }
    if (byte == 0xC2 && p[1] >= 0x80 && p[1] < 0xA0) {
      return false;  // U+0080 to U+009F
    }
    // The reads ahead cannot pass the terminator: p[2] is looked at only once p[1] is known to be
    // 0x80.
    if (byte == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      return false;  // U+2028, U+2029
    }
    // Skip the continuation bytes of a well-formed sequence, which may be 0x80 to 0x9F.
    int follow = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC2 ? 1 : 0;
    ++p;
    // Stops early at a byte that continues nothing, so a carriage return after a cut-off E2 still
    // meets the checks above.
    while (follow-- > 0 && *p >= 0x80 && *p < 0xC0) {
      ++p;
    }
  }
  return true;
}

TEST(LogText, NoStringOfHostileBytesLeavesAControlInTheLog) {
  // Bytes that start, continue, break or end the sequences that matter.
  const std::vector<unsigned char> alphabet = {0x01, 0x0A, 0x0D, 0x1B, 0x41, 0x5C, 0x7F,
                                               0x80, 0x85, 0x9B, 0xA0, 0xA8, 0xA9, 0xBF,
                                               0xC0, 0xC2, 0xE0, 0xE2, 0xED, 0xF0, 0xF4};
  const std::size_t n = alphabet.size();
  std::size_t checked = 0;
  for (std::size_t length = 1; length <= 4; ++length) {
    // Counts like an odometer with the lowest digit first, each digit an index into the alphabet.
    std::vector<std::size_t> digits(length, 0);
    for (;;) {
      std::string text;
      for (const std::size_t d : digits) {
        text += static_cast<char>(alphabet[d]);
      }
      const std::string shown = escaped(text);
      ASSERT_TRUE(holds_only_safe_text(shown))
          << "from " << ::testing::PrintToString(text) << ": " << ::testing::PrintToString(shown);
      ++checked;
      std::size_t i = 0;
      // A digit that reaches n returns to 0 and carries into the next: with 21 bytes, {20, 0}
      // becomes {0, 1}. After {20, 20} the carry runs off the end, i equals length, and this
      // length is done.
      while (i < length && ++digits[i] == n) {
        digits[i++] = 0;
      }
      if (i == length) {
        break;
      }
    }
  }
  // Guards against a sweep that ends early and passes: 21 bytes give 21 + 441 + 9,261 + 194,481 =
  // 204,204 strings.
  EXPECT_EQ(checked, n + n * n + n * n * n + n * n * n * n);
}

TEST(LogText, OneByteOfATextFieldIsACharacterOfItsOwn) {
  // A zero byte gives empty text, and 0x9F and 0xA0 mark the edge between escaped and kept. Bytes
  // from 0xA0 up come out raw, not converted to UTF-8.
  const struct {
    unsigned char byte;
    std::string shown;
  } cases[] = {
      {'A', "A"},      {' ', " "},      {0x00, ""},      {'\n', "\n"},    {'\t', "\t"},
      {'\r', "\\r"},   {0x1B, "\\x1b"}, {0x7F, "\\x7f"}, {0x80, "\\x80"}, {0x85, "\\x85"},
      {0x9F, "\\x9f"}, {0xA0, "\xa0"},  {0xE9, "\xe9"},  {0xFF, "\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(log_byte(c.byte).c_str()), c.shown) << static_cast<int>(c.byte);
  }
}

}  // namespace
