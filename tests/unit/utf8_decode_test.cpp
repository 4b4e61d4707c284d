/*
 * Feeds valid and malformed UTF-8 to decode_utf8 and compares the UTF-16 units it writes and the
 * count it returns. Each table row becomes one test named after the row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jni/jni_bridge.h"

namespace {

using Units = std::vector<jchar>;

struct DecodeCase {
  // Becomes part of the test's name, so it must be unique and hold only letters and digits.
  const char* what;
  std::string bytes;
  Units units;
};
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.what;
}

class DecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8, GivesTheUtf16OfJavasDecoder) {
  const std::string& bytes = GetParam().bytes;
  Units out(bytes.size() + 1, 0xAAAA);  // one spare unit shows any write past the bound
  const std::size_t count =
      decode_utf8(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  EXPECT_EQ(Units(out.begin(), out.begin() + static_cast<long>(count)), GetParam().units);
  EXPECT_EQ(out.back(), 0xAAAA);
}

constexpr jchar kBad = 0xFFFD;

// A sequence broken off after a valid start gives one kBad, as E2 82 before "z" does, while the
// overlong C0 80 gives one for each byte. For F0 9F 98 80, code point 0x1F600 less 0x10000 is
// 0xF600, which splits into D83D and DE00.
INSTANTIATE_TEST_SUITE_P(
    Labels, DecodeUtf8,
    ::testing::Values(
        DecodeCase{"Empty", "", {}}, DecodeCase{"Ascii", "key 1", {'k', 'e', 'y', ' ', '1'}},
        DecodeCase{"TwoAndThreeBytes", "\xC3\xA9\xE2\x82\xAC", {0xE9, 0x20AC}},
        DecodeCase{"FourBytesBecomeAPair", "a\xF0\x9F\x98\x80", {'a', 0xD83D, 0xDE00}},
        DecodeCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        DecodeCase{"LoneContinuation", "\x80x", {kBad, 'x'}},
        DecodeCase{"Overlong", "\xC0\x80\xE0\x80\x80", {kBad, kBad, kBad, kBad, kBad}},
        DecodeCase{"EncodedSurrogate", "\xED\xA0\x80\xED\xBF", {kBad, kBad}},
        DecodeCase{"BeyondU10FFFF", "\xF4\x90\x80\x80", {kBad, kBad, kBad, kBad}},
        DecodeCase{"NeverALead", "\xF5\xFF\xFE", {kBad, kBad, kBad}},
        DecodeCase{"BrokenOffBeforeAscii", "\xE2\x82z", {kBad, 'z'}},
        DecodeCase{"BrokenOffByANewLead", "\xF0\x9F\xC3\xA9", {kBad, 0xE9}},
        DecodeCase{"CutAtTheEnd", "ok\xF0\x9F\x98", {'o', 'k', kBad}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
