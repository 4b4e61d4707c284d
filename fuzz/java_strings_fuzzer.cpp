// The text conversions between Java and the card. The encoder (Java strings, UTF-16 units, to
// the standard UTF-8 the card gets) is checked against the C library's converter on the same
// units with unpaired surrogates replaced by '?'. The decoder (labels from the card to Java
// strings) is checked against the C library's converter where the bytes are valid UTF-8, and
// for giving well-formed UTF-16 whatever the bytes.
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

// Whether `units` is well-formed UTF-16: every surrogate in a pair.
bool well_formed(const jchar* units, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (is_high(units[i]) && i + 1 < count && is_low(units[i + 1])) {
      ++i;
    } else if (is_high(units[i]) || is_low(units[i])) {
      return false;
    }
  }
  return true;
}

// The UTF-16 the C library makes of `bytes`, or nothing when they are not valid UTF-8.
bool reference_utf16(const std::uint8_t* bytes, std::size_t size, std::vector<jchar>* units) {
  static iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
  FUZZ_CHECK(converter != reinterpret_cast<iconv_t>(-1));
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  std::vector<char> in(bytes, bytes + size);
  std::vector<char> out(size * 2 + 2);
  char* in_at = in.data();
  char* out_at = out.data();
  std::size_t in_left = in.size();
  std::size_t out_left = out.size();
  if (iconv(converter, &in_at, &in_left, &out_at, &out_left) == static_cast<size_t>(-1)) {
    return false;
  }
  units->resize((out.size() - out_left) / 2);
  for (std::size_t i = 0; i < units->size(); ++i) {
    (*units)[i] = static_cast<jchar>(static_cast<unsigned char>(out[2 * i]) |
                                     (static_cast<unsigned char>(out[2 * i + 1]) << 8));
  }
  return true;
}

void check_decoder(const std::uint8_t* data, std::size_t size) {
  // At most one unit per byte: exactly the room the decoder is promised.
  std::vector<jchar> units(size);
  const std::size_t count = decode_utf8(data, size, units.data());
  FUZZ_CHECK(count <= size && well_formed(units.data(), count));
  std::vector<jchar> expected;
  if (reference_utf16(data, size, &expected)) {
    FUZZ_CHECK(std::vector<jchar>(units.begin(), units.begin() + count) == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_decoder(data, size);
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
