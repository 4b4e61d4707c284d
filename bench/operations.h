// The card operations a benchmark measures, each made two ways: through the library's
// exported function, and as the direct sequence of the same module calls that the library
// makes for it (the floor of a design in which every call stands alone).
#ifndef QORV_BENCH_OPERATIONS_H
#define QORV_BENCH_OPERATIONS_H

#include <string>
#include <vector>

#include "pkcs11/pkcs11.h"

namespace bench {

using Bytes = std::vector<unsigned char>;

enum class Op { kPin, kDecrypt, kEncrypt, kAliases, kCertificate, kTokenInfo };

// One measured case: an operation, and for the ciphers the key size and the padding.
struct Case {
  Op op;
  int bits = 0;
  bool padding = false;
  // "pin", "decrypt-pkcs1-2048", "encrypt-raw-4096", "aliases", "cert", "token-info".
  std::string name() const;
};

// Every case the benchmark knows, in the order it reports them.
std::vector<Case> all_cases();

// What a call is given. The output area holds out_capacity bytes.
struct Inputs {
  std::string pin;
  std::string label;  // the private key's or the certificate's label
  Bytes data;         // decrypt: the ciphertext; encrypt: the block to transform
  bool padding = false;
  size_t out_capacity = 0;
};

// What a call gave back, comparable between the two sides. Kept across calls so that the
// measured loop reuses its storage.
struct Outcome {
  int rv = -1;
  Bytes bytes;                      // cipher output, certificate value or token label
  std::vector<std::string> labels;  // aliases, in the module's order
};

void run_library(Op op, const Inputs& in, Outcome* out);
void run_direct(const CK_FUNCTION_LIST& module, Op op, const Inputs& in, Outcome* out);

}  // namespace bench

#endif  // QORV_BENCH_OPERATIONS_H
