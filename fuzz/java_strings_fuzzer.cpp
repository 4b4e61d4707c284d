// The encoder that turns Java strings (UTF-16 units) into the standard UTF-8 the card gets,
// checked against the C library's converter on the same units with unpaired surrogates
// replaced by '?'.
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "jni/jni_bridge.h"

namespace {

bool is_high(jchar unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low(jchar unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The units with every surrogate that has no partner replaced by '?'.
std::vector<jchar> paired_only(const std::vector<jchar>& units) {
  std::vector<jchar> out = units;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (is_high(out[i]) && i + 1 < out.size() && is_low(out[i + 1])) {
      ++i;
    } else if (is_high(out[i]) || is_low(out[i])) {
      out[i] = '?';
    }
  }
  return out;
}

std::string reference_utf8(const std::vector<jchar>& units) {
  static iconv_t converter = iconv_open("UTF-8", "UTF-16LE");
  FUZZ_CHECK(converter != reinterpret_cast<iconv_t>(-1));
  std::vector<char> in(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    in[2 * i] = static_cast<char>(units[i] & 0xFF);
    in[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
  std::string out(units.size() * 4, '\0');
  char* in_at = in.data();
  char* out_at = out.data();
  std::size_t in_left = in.size();
  std::size_t out_left = out.size();
  FUZZ_CHECK(iconv(converter, &in_at, &in_left, &out_at, &out_left) != static_cast<size_t>(-1));
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<jchar> units(size / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<jchar>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  // Exactly the room the encoder is promised, so that ASan sees any byte written past it.
  std::vector<char> bytes(3 * units.size());
  const std::size_t length = encode_utf8(units.data(), units.size(), bytes.data());
  FUZZ_CHECK(length <= bytes.size());
  FUZZ_CHECK(std::string(bytes.data(), length) == reference_utf8(paired_only(units)));
  return 0;
}
