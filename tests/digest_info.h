// The DER DigestInfo in which a PKCS #1 v1.5 signature wraps a hash, for the C++ tests and
// benchmarks. (The provider has its own table, of every digest it signs with.)
#ifndef QORV_TESTS_DIGEST_INFO_H
#define QORV_TESTS_DIGEST_INFO_H

#include <cstddef>
#include <iterator>
#include <vector>

namespace digest_info {

// The prefix of a SHA-256 DigestInfo: its 32 hash bytes follow.
inline constexpr unsigned char kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                  0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                  0x01, 0x05, 0x00, 0x04, 0x20};

// The DigestInfo around a SHA-256 hash of `size` bytes.
inline std::vector<unsigned char> sha256(const unsigned char* hash, std::size_t size) {
  // Reserved first: GCC 12 takes the growth inside insert for a write past the prefix.
  std::vector<unsigned char> info;
  info.reserve(sizeof kSha256Prefix + size);
  info.insert(info.end(), std::begin(kSha256Prefix), std::end(kSha256Prefix));
  info.insert(info.end(), hash, hash + size);
  return info;
}

}  // namespace digest_info

#endif  // QORV_TESTS_DIGEST_INFO_H
