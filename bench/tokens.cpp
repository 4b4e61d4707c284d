/*
 * Prepares the tokens a benchmark runs on, builds the inputs of each case and judges what came
 * back. prepare_tokens fills Token records from the objects.tsv of each directory and runs the
 * provisioning script when that listing does not check out; select_token then points the module at
 * one of them. make_inputs and judge do their public-key work in OpenSSL from the certificate
 * files. Both regenerate the same fixed patterns, so no expected plaintext has to be carried
 * between them.
 */
#include "tokens.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "module.h"
#include "tests/digest_info.h"

#ifndef QORV_PROVISION_SCRIPT
#error "QORV_PROVISION_SCRIPT must name scripts/provision-softhsm.sh"
#endif

namespace bench {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Bytes read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Null when the certificate does not parse, which includes a file that cannot be opened, since
// that reads as empty bytes.
Pkey public_key(const TokenKey& key) {
  const Bytes der = read_file(key.cert_file);
  // d2i_X509 advances the pointer it is given, hence a separate one.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    return nullptr;
  }
  // X509_get_pubkey hands out its own reference, so the key outlives the certificate freed next.
  Pkey pkey(X509_get_pubkey(cert));
  X509_free(cert);
  return pkey;
}

// The public-key operation: encryption with PKCS #1 v1.5 or none, or the recovery of what a
// private-key operation transformed.
bool public_op(const TokenKey& key, bool recover, bool padding, const Bytes& in, Bytes* out) {
  Pkey pkey = public_key(key);
  // A null key gives a null context, so the one test below covers both failures.
  PkeyCtx ctx(pkey ? EVP_PKEY_CTX_new(pkey.get(), nullptr) : nullptr);
  if (!ctx ||
      (recover ? EVP_PKEY_verify_recover_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get())) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding ? RSA_PKCS1_PADDING : RSA_NO_PADDING) <= 0) {
    return false;
  }
  // Goes in as the capacity and comes back as the bytes written: for a 2048-bit key 256 goes in,
  // and recovering a padded SHA-256 DigestInfo brings back 51.
  size_t length = static_cast<size_t>(key.bits) / 8;
  out->resize(length);
  const int rv =
      recover ? EVP_PKEY_verify_recover(ctx.get(), out->data(), &length, in.data(), in.size())
              : EVP_PKEY_encrypt(ctx.get(), out->data(), &length, in.data(), in.size());
  out->resize(length);
  return rv > 0;
}

// A block below the modulus: a zero byte, then a pattern.
Bytes raw_block(int bits) {
  Bytes block(static_cast<size_t>(bits) / 8);
  // Byte 0 stays zero, which keeps the number below the modulus. The pattern starts 10, 17, 24 and
  // wraps at 256, so byte 37 is 6.
  for (size_t i = 1; i < block.size(); ++i) {
    block[i] = static_cast<unsigned char>(i * 7 + 3);
  }
  return block;
}

// What a signer hands to CKM_RSA_PKCS: the DER DigestInfo of a SHA-256 digest.
Bytes digest_info() {
  unsigned char digest[32];
  for (unsigned char i = 0; i < sizeof digest; ++i) {
    digest[i] = static_cast<unsigned char>(0xA0 ^ i);
  }
  return digest_info::sha256(digest, sizeof digest);
}

const Bytes& secret_message() {
  static const Bytes message = [] {
    Bytes bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<unsigned char>(0x5A + i);
    }
    return bytes;
  }();
  return message;
}

// Appends to the token's keys and count, so the token must come in with both empty and extra_certs
// already set. Every line counts as a certificate, but only "rsa" lines become keys.
bool read_objects(Token* token) {
  std::ifstream list(token->dir + "/objects.tsv");
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string kind;
    TokenKey key;
    std::string bits;
    std::getline(fields, kind, '\t');
    std::getline(fields, key.label, '\t');
    std::getline(fields, bits, '\t');
    std::getline(fields, key.cert_file, '\t');
    key.bits = std::atoi(bits.c_str());
    ++token->certificates;
    if (kind == "rsa") {
      token->keys.push_back(key);
    }
  }
  // With 10 extra certificates and two keys the listing must have 12 lines. A missing or cut-off
  // listing fails here, which makes prepare_tokens provision anew.
  return token->key(2048) != nullptr && token->key(4096) != nullptr &&
         token->certificates == token->keys.size() + static_cast<size_t>(token->extra_certs);
}

}  // namespace

// The pointer leads into `keys` and is valid only while that vector is unchanged.
const TokenKey* Token::key(int bits) const {
  for (const TokenKey& k : keys) {
    if (k.bits == bits) {
      return &k;
    }
  }
  return nullptr;
}

bool prepare_tokens(const std::string& root, const std::vector<int>& sizes,
                    std::vector<Token>* tokens) {
  for (const int size : sizes) {
    Token token;
    token.extra_certs = size;
    token.dir = root + "/certs-" + std::to_string(size);
    if (!read_objects(&token)) {
      (void)std::fprintf(stderr, "qorv_bench: provisioning a token with %d extra certificates\n",
                         size);
      const std::string command =
          "rm -rf '" + token.dir + "' && " QORV_PROVISION_SCRIPT " '" + token.dir + "' --pin " +
          kPin + " --rsa k2048:2048 --rsa k4096:4096 --extra-certs " + std::to_string(size);
      // Drops whatever the failed read left behind; otherwise the second read would count on top
      // of it.
      token = Token{size, token.dir, {}, 0};
      if (std::system(command.c_str()) != 0 || !read_objects(&token)) {
        (void)std::fprintf(stderr, "qorv_bench: cannot provision %s\n", token.dir.c_str());
        return false;
      }
    }
    tokens->push_back(token);
  }
  return true;
}

void select_token(const Token& token) {
  // The module is finalised first because SoftHSM reads SOFTHSM2_CONF when it initialises.
  reset_module();
  (void)setenv("SOFTHSM2_CONF", (token.dir + "/softhsm2.conf").c_str(), 1);
}

bool make_inputs(const Case& c, const Token& token, Inputs* in) {
  *in = Inputs{};
  in->pin = kPin;
  in->padding = c.padding;
  // A case without a key size has 0 bits and falls back to the 2048-bit key, as in judge.
  const TokenKey* key = token.key(c.bits != 0 ? c.bits : 2048);
  if (key == nullptr) {
    return false;
  }
  in->label = key->label;
  in->out_capacity = static_cast<size_t>(key->bits) / 8;
  switch (c.op) {
    case Op::kDecrypt:
      // The plaintext is encrypted here with the public key, so a correct decryption must return
      // exactly that plaintext.
      return public_op(*key, false, c.padding, c.padding ? secret_message() : raw_block(c.bits),
                       &in->data);
    case Op::kEncrypt:
      in->data = c.padding ? digest_info() : raw_block(c.bits);
      return true;
    default:
      return true;
  }
}

std::string judge(const Case& c, const Token& token, const Inputs& in, const Outcome& out) {
  if (out.rv != 0) {
    return "result code " + std::to_string(out.rv);
  }
  // Not tested for null: make_inputs must have succeeded for the same case and token.
  const TokenKey* key = token.key(c.bits != 0 ? c.bits : 2048);
  switch (c.op) {
    case Op::kDecrypt:
      return out.bytes == (c.padding ? secret_message() : raw_block(c.bits)) ? ""
                                                                             : "wrong plaintext";
    case Op::kEncrypt: {
      Bytes recovered;
      // The length is tested first, as the result must fill the whole modulus: 256 bytes for 2048
      // bits.
      if (out.bytes.size() != static_cast<size_t>(c.bits) / 8 ||
          !public_op(*key, true, c.padding, out.bytes, &recovered) || recovered != in.data) {
        return "the public key does not recover the block";
      }
      return "";
    }
    case Op::kAliases: {
      const bool has_key =
          std::find(out.labels.begin(), out.labels.end(), in.label) != out.labels.end();
      return out.labels.size() == token.certificates && has_key
                 ? ""
                 : std::to_string(out.labels.size()) + " labels of " +
                       std::to_string(token.certificates);
    }
    case Op::kCertificate:
      return out.bytes == read_file(key->cert_file) ? "" : "wrong certificate value";
    case Op::kTokenInfo: {
      const std::string label(out.bytes.begin(), out.bytes.end());
      // A prefix test, because PKCS #11 pads token labels with blanks.
      return label.rfind("QORV TEST", 0) == 0 ? "" : "wrong token label '" + label + "'";
    }
    case Op::kPin:
      // The result code tested at the top is the whole answer for a PIN check.
      return "";
  }
  return "unknown operation";
}

}  // namespace bench
