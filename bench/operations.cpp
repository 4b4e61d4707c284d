/*
 * Builds the fixed list of benchmark cases and derives each one's printable name from its
 * operation, padding and key size.
 */
#include "operations.h"

namespace bench {

std::string Case::name() const {
  switch (op) {
    case Op::kPin:
      return "pin";
    case Op::kDecrypt:
    case Op::kEncrypt:
      return std::string(op == Op::kDecrypt ? "decrypt-" : "encrypt-") +
             (padding ? "pkcs1-" : "raw-") + std::to_string(bits);
    case Op::kAliases:
      return "aliases";
    case Op::kCertificate:
      return "cert";
    case Op::kTokenInfo:
      return "token-info";
  }
  return "unknown";
}

std::vector<Case> all_cases() {
  // One PIN case, 2 × 2 × 2 = 8 cipher cases and three more make 12; the non-cipher ones keep
  // `bits` 0.
  std::vector<Case> cases = {{Op::kPin}};
  for (const Op op : {Op::kDecrypt, Op::kEncrypt}) {
    for (const int bits : {2048, 4096}) {
      for (const bool padding : {true, false}) {
        cases.push_back({op, bits, padding});
      }
    }
  }
  cases.push_back({Op::kAliases});
  cases.push_back({Op::kCertificate});
  cases.push_back({Op::kTokenInfo});
  return cases;
}

}  // namespace bench
