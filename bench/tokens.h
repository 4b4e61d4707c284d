// The SoftHSM2 tokens a benchmark runs on, provisioned with scripts/provision-softhsm.sh: a
// 2048-bit and a 4096-bit key with their certificates, and a number of extra certificates.
#ifndef QORV_BENCH_TOKENS_H
#define QORV_BENCH_TOKENS_H

#include <string>
#include <vector>

#include "operations.h"

namespace bench {

constexpr const char* kPin = "123456";

struct TokenKey {
  std::string label;
  int bits = 0;
  std::string cert_file;  // the certificate's DER encoding
};

struct Token {
  int extra_certs = 0;
  std::string dir;
  std::vector<TokenKey> keys;
  size_t certificates = 0;  // every certificate object on the token
  const TokenKey* key(int bits) const;
};

// Provisions one token for each size under root (root/certs-N), or reuses one that is
// there already. False, after a message, when a token cannot be made or read.
bool prepare_tokens(const std::string& root, const std::vector<int>& sizes,
                    std::vector<Token>* tokens);

// Points the module at the token: finalises it and sets SOFTHSM2_CONF.
void select_token(const Token& token);

// The inputs of a case on a token, made with the key's public half. False when the token
// lacks what the case needs.
bool make_inputs(const Case& c, const Token& token, Inputs* in);

// Whether an outcome is the right answer: an empty text when it is, else what is wrong.
std::string judge(const Case& c, const Token& token, const Inputs& in, const Outcome& out);

}  // namespace bench

#endif  // QORV_BENCH_TOKENS_H
