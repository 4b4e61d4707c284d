// Decryption and private-key encryption on SoftHSM2 through the shipped library, each result
// checked against OpenSSL with the key and certificate that the token was provisioned with.
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "card/card_ops.h"
#include "softhsm_fixture.h"
#include "tests/digest_info.h"

namespace {

using e2e::Bytes;
using e2e::read_file;

// The deleter lets every early return and failed assertion release the key. A unique_ptr skips its
// deleter when it holds null, so a load that failed needs no special case.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// One RSA key of the token with its OpenSSL twins.
struct Key {
  // Serves both as the name used in failure traces and as the alias handed to the card calls.
  std::string label;
  // Modulus length in bits. The tests divide it by 8 to get the block size: 2048 gives 256 bytes,
  // 4096 gives 512.
  int bits = 0;
  Pkey private_key;  // from the provisioned PEM
  Pkey public_key;   // from the provisioned certificate
};

// Returns null both when the file cannot be opened and when it holds no readable PEM key. The
// fixture's SetUp turns that null into a test failure that names the key.
Pkey load_private_key(const std::string& pem_path) {
  FILE* file = std::fopen(pem_path.c_str(), "r");
  if (file == nullptr) {
    return nullptr;
  }
  Pkey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
  static_cast<void>(std::fclose(file));
  return key;
}

// Yields null for a missing file as well as a malformed one: read_file then returns no bytes, and
// the DER parser rejects an empty input.
Pkey load_certificate_key(const std::string& der_path) {
  const Bytes der = read_file(der_path);
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a separate variable.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    return nullptr;
  }
  // X509_get_pubkey returns a reference of its own, so the key stays valid after the certificate
  // is freed on the next line.
  Pkey key(X509_get_pubkey(cert));
  X509_free(cert);
  return key;
}

// Runs one EVP operation with RSA padding `padding`: encrypt, decrypt or sign.
enum class Op { Encrypt, Decrypt, Sign };
// Gives the expected value for a card result. A failure at any step comes back as an empty vector,
// so a comparison with a non-empty card result then fails. For Sign no digest is set on the
// context, so OpenSSL pads and signs `in` as it stands, without hashing it.
Bytes openssl(Op op, EVP_PKEY* key, int padding, const Bytes& in) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  int ok = op == Op::Encrypt   ? EVP_PKEY_encrypt_init(ctx.get())
           : op == Op::Decrypt ? EVP_PKEY_decrypt_init(ctx.get())
                               : EVP_PKEY_sign_init(ctx.get());
  // OpenSSL reports failure as zero or a negative number, hence the tests for > 0 rather than for
  // non-zero. The short circuit keeps the padding from being set on a context whose init failed.
  ok = ok > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) > 0;
  Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, which may
  // be fewer after a padded decryption.
  std::size_t out_len = out.size();
  if (ok) {
    ok = op == Op::Encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, in.data(), in.size())
         : op == Op::Decrypt
             ? EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, in.data(), in.size())
             : EVP_PKEY_sign(ctx.get(), out.data(), &out_len, in.data(), in.size());
  }
  out.resize(ok > 0 ? out_len : 0);
  return out;
}

// PKCS #1 v1.5 signs a DigestInfo, not the bare hash. The card's padded operation is handed this
// structure ready-made, so it has to be built before the call.
Bytes sha256_digest_info(const std::string& message) {
  unsigned char hash[32];
  unsigned int length = 0;
  EVP_Digest(message.data(), message.size(), hash, &length, EVP_sha256(), nullptr);
  return digest_info::sha256(hash, length);
}

// Hashes the message itself and builds its own DigestInfo, so it also catches a mistake in
// sha256_digest_info, which a comparison of two signatures over the same input would miss.
bool verifies_sha256(EVP_PKEY* public_key, const std::string& message, const Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, public_key) > 0 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) > 0;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The result of one card operation.
struct Outcome {
  int rv;
  Bytes out;
};

// Provisions one token for the whole suite and keeps its RSA keys in OpenSSL form, while the log
// capture is restarted for each test. The derived fixture below reuses the wrappers, SetUp and
// teardown with a token of its own.
class CipherOnSoftHsm : public SoftHsmTest {
 protected:
  static void SetUpTestSuite() {
    provision("--rsa rsa2048:2048 --rsa rsa4096:4096 --cert cert-only");
    for (const e2e::Provisioned& row : e2e::provisioned(dir_)) {
      // The certificate-only row has no key file, so it would yield a null private key and fail
      // SetUp. It stays on the token for the refusal test.
      if (row.kind == "rsa") {
        keys_.push_back(Key{row.label, row.bits, load_private_key(row.key_file),
                            load_certificate_key(row.cert_file)});
      }
    }
  }
  static void TearDownTestSuite() {
    // The vector is static and shared with the derived fixture, which appends to it. Keys left
    // here would break the count of two that SetUp expects.
    keys_.clear();
    remove_token();
  }
  void SetUp() override {
    SoftHsmTest::SetUp();
    ASSERT_EQ(keys_.size(), 2u);
    for (const Key& key : keys_) {
      ASSERT_TRUE(key.private_key && key.public_key) << key.label;
    }
  }
  // The default PIN is read at each call, not when the class is defined, so it is the one that
  // provisioning stored.
  static Outcome decrypt(const std::string& alias, const Bytes& in, bool padding,
                         const std::string& pin = pin_) {
    Bytes out(kMaxRsaBlockBytes, 0);
    // Starts at zero so that a call which refuses without touching the length ends in an empty
    // `out`, which the refusal tests check.
    unsigned int out_len = 0;
    const int rv = qorv_pkcs11_decrypt(alias.c_str(), static_cast<unsigned>(alias.size()),
                                       in.data(), static_cast<unsigned>(in.size()), pin.c_str(),
                                       pin.size(), padding, out.data(), &out_len);
    out.resize(out_len);
    return {rv, out};
  }

  // "Encryption" here is the private-key operation, so its results are compared with OpenSSL's
  // Sign and not with its Encrypt.
  static Outcome encrypt(const std::string& alias, const Bytes& in, bool padding,
                         const std::string& pin = pin_) {
    Bytes out(kMaxRsaBlockBytes, 0);
    unsigned int out_len = 0;
    const int rv =
        qorv_pkcs11_encrypt(alias.c_str(), static_cast<unsigned>(alias.size()), in.data(),
                            in.size(), pin.c_str(), pin.size(), padding, out.data(), &out_len);
    out.resize(out_len);
    return {rv, out};
  }

  static inline std::vector<Key> keys_;
};

TEST_F(CipherOnSoftHsm, PaddedDecryptionGivesTheMessage) {
  const std::string message = "a message for the card";
  for (const Key& key : keys_) {
    SCOPED_TRACE(key.label);
    // This padding is random, so the ciphertext differs from run to run; the check is on the
    // recovered message.
    const Bytes ciphertext = openssl(Op::Encrypt, key.public_key.get(), RSA_PKCS1_PADDING,
                                     Bytes(message.begin(), message.end()));
    ASSERT_EQ(ciphertext.size(), static_cast<std::size_t>(key.bits / 8));
    const Outcome outcome = decrypt(key.label, ciphertext, true);
    EXPECT_EQ(outcome.rv, 0);
    EXPECT_EQ(std::string(outcome.out.begin(), outcome.out.end()), message);
  }
}

TEST_F(CipherOnSoftHsm, RawDecryptionGivesTheWholePaddedBlock) {
  const Bytes message = {'r', 'a', 'w'};
  for (const Key& key : keys_) {
    SCOPED_TRACE(key.label);
    const Bytes ciphertext = openssl(Op::Encrypt, key.public_key.get(), RSA_PKCS1_PADDING, message);
    const Outcome outcome = decrypt(key.label, ciphertext, false);
    EXPECT_EQ(outcome.rv, 0);
    // An assertion that stops the test, because the lines below index into the block. The size
    // also shows that the leading zero byte was kept, which puts the block type at index 1.
    ASSERT_EQ(outcome.out.size(), static_cast<std::size_t>(key.bits / 8));
    EXPECT_EQ(outcome.out, openssl(Op::Decrypt, key.private_key.get(), RSA_NO_PADDING, ciphertext));
    EXPECT_EQ(outcome.out[1], 0x02);  // PKCS #1 v1.5 encryption block
    EXPECT_TRUE(std::equal(message.rbegin(), message.rend(), outcome.out.rbegin()));
  }
}

TEST_F(CipherOnSoftHsm, PaddedEncryptionOfADigestInfoIsTheSha256Signature) {
  const std::string message = "signed by the card";
  for (const Key& key : keys_) {
    SCOPED_TRACE(key.label);
    const Bytes digest_info = sha256_digest_info(message);
    const Outcome outcome = encrypt(key.label, digest_info, true);
    EXPECT_EQ(outcome.rv, 0);
    // Padding for a v1.5 signature is fixed, not random, so the two results can be compared byte
    // for byte.
    EXPECT_EQ(outcome.out,
              openssl(Op::Sign, key.private_key.get(), RSA_PKCS1_PADDING, digest_info));
    EXPECT_TRUE(verifies_sha256(key.public_key.get(), message, outcome.out));
  }
}

TEST_F(CipherOnSoftHsm, RawEncryptionIsThePrivateKeyPower) {
  for (const Key& key : keys_) {
    SCOPED_TRACE(key.label);
    Bytes block(static_cast<std::size_t>(key.bits / 8), 0xA5);
    // A modulus of this length has its top bit set, so a block starting with zero is smaller than
    // it. Starting with 0xA5, the block could exceed a modulus whose first byte is, say, 0x90, and
    // raw RSA would refuse it.
    block[0] = 0x00;  // below the modulus
    const Outcome outcome = encrypt(key.label, block, false);
    EXPECT_EQ(outcome.rv, 0);
    EXPECT_EQ(outcome.out, openssl(Op::Sign, key.private_key.get(), RSA_NO_PADDING, block));
    // and the public key takes it back
    EXPECT_EQ(openssl(Op::Encrypt, key.public_key.get(), RSA_NO_PADDING, outcome.out), block);
  }
}

TEST_F(CipherOnSoftHsm, DataTheMechanismCannotTakeIsRefusedBeforeTheCard) {
  // SoftHSM2 would end the process on raw input longer than the modulus.
  for (const Key& key : keys_) {
    SCOPED_TRACE(key.label);
    const std::size_t modulus = static_cast<std::size_t>(key.bits / 8);
    EXPECT_EQ(encrypt(key.label, Bytes(modulus + 1, 0x01), false).rv,
              static_cast<int>(CKR_DATA_LEN_RANGE));
    // v1.5 padding takes at least 11 bytes, so this is one byte too long: 246 against a limit of
    // 245 for the 2048-bit key, 502 against 501 for the 4096-bit one.
    EXPECT_EQ(encrypt(key.label, Bytes(modulus - 10, 0x01), true).rv,
              static_cast<int>(CKR_DATA_LEN_RANGE));
  }
  EXPECT_EQ(encrypt("rsa2048", Bytes(245, 0x01), true).rv, 0);  // the longest that fits
}

TEST_F(CipherOnSoftHsm, RefusedCallsGiveNoOutput) {
  struct Case {
    const char* alias;
    std::string pin;
    int rv;
  };
  // An unknown alias and a certificate without a private key end in the same code, since neither
  // leads to a usable key.
  const Case cases[] = {
      {"rsa2048", pin() + "0", static_cast<int>(CKR_PIN_INCORRECT)},
      {"nobody", pin(), static_cast<int>(CKR_KEY_HANDLE_INVALID)},
      {"cert-only", pin(), static_cast<int>(CKR_KEY_HANDLE_INVALID)},
  };
  const Bytes block(256, 0x01);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    for (const Outcome& outcome :
         {decrypt(c.alias, block, true, c.pin), encrypt(c.alias, Bytes(32, 1), true, c.pin)}) {
      EXPECT_EQ(outcome.rv, c.rv);
      EXPECT_TRUE(outcome.out.empty());
    }
  }
  // Raw mode matters here: the block was not made by padding a message, so a padded decryption
  // could fail for that reason alone. Its 256 bytes match the modulus length and its first byte,
  // 0x01, keeps it below the modulus.
  EXPECT_EQ(decrypt("rsa2048", block, false).rv, 0);  // nothing was left open in between
}

}  // namespace

namespace {

// A key marked CKA_ALWAYS_AUTHENTICATE, beside one that is not: SoftHSM2 refuses the marked
// key's operation until the user logs in for it (CKU_CONTEXT_SPECIFIC) after its Init.
class KeyWithItsOwnLoginOnSoftHsm : public CipherOnSoftHsm {
 protected:
  // Hides the base fixture's version, so only this token is provisioned. Both options create key
  // pairs, and two of them satisfy the count that SetUp checks.
  static void SetUpTestSuite() {
    provision("--rsa plain:2048 --always-auth signer:2048");
    for (const e2e::Provisioned& row : e2e::provisioned(dir_)) {
      keys_.push_back(Key{row.label, row.bits, load_private_key(row.key_file),
                          load_certificate_key(row.cert_file)});
    }
  }
  // `label` must be one of the two provisioned above, because the search result is dereferenced
  // without a check.
  static const Key& key(const std::string& label) {
    return *std::find_if(keys_.begin(), keys_.end(),
                         [&label](const Key& key) { return key.label == label; });
  }
  // The lines of the key's own login in the log since the capture began.
  static long context_logins() {
    const std::vector<std::string> texts = e2e::log_texts();
    // Matches the whole text of a record, so a change to the engine's log wording makes this count
    // zero.
    return std::count(texts.begin(), texts.end(),
                      "engine_context_login: Calling C_Login, CKU_CONTEXT_SPECIFIC = 2");
  }
};

TEST_F(KeyWithItsOwnLoginOnSoftHsm, DecryptsAndSignsWithTheKeysOwnLogin) {
  const std::string message = "for the signature key";
  const Key& signer = key("signer");
  const Bytes ciphertext = openssl(Op::Encrypt, signer.public_key.get(), RSA_PKCS1_PADDING,
                                   Bytes(message.begin(), message.end()));
  const Outcome decrypted = decrypt("signer", ciphertext, true);
  EXPECT_EQ(decrypted.rv, 0);
  EXPECT_EQ(std::string(decrypted.out.begin(), decrypted.out.end()), message);

  const Bytes digest_info = sha256_digest_info(message);
  const Outcome signed_ = encrypt("signer", digest_info, true);
  EXPECT_EQ(signed_.rv, 0);
  EXPECT_EQ(signed_.out,
            openssl(Op::Sign, signer.private_key.get(), RSA_PKCS1_PADDING, digest_info));
  EXPECT_TRUE(verifies_sha256(signer.public_key.get(), message, signed_.out));
  // One login for the decryption and one for the signature: a context-specific login covers a
  // single operation.
  EXPECT_EQ(context_logins(), 2);
  EXPECT_THAT(e2e::log_texts(), ::testing::Contains("engine_context_login: ret: 0"));
}

TEST_F(KeyWithItsOwnLoginOnSoftHsm, AKeyWithoutTheMarkNeverLogsInForItself) {
  EXPECT_EQ(encrypt("plain", Bytes(32, 1), true).rv, 0);
  EXPECT_EQ(
      decrypt("plain",
              openssl(Op::Encrypt, key("plain").public_key.get(), RSA_PKCS1_PADDING, Bytes(8, 'p')),
              true)
          .rv,
      0);
  EXPECT_EQ(context_logins(), 0);
}

TEST_F(KeyWithItsOwnLoginOnSoftHsm, AWrongPinIsRefusedBeforeTheKeyIsReached) {
  // Both calls run while the list is built, before the first check in the body.
  for (const Outcome& outcome : {decrypt("signer", Bytes(256, 1), true, pin() + "0"),
                                 encrypt("signer", Bytes(32, 1), true, pin() + "0")}) {
    EXPECT_EQ(outcome.rv, static_cast<int>(CKR_PIN_INCORRECT));
    EXPECT_TRUE(outcome.out.empty());
  }
  // Shows that the refusal came from the ordinary user login, ahead of the key's own.
  EXPECT_EQ(context_logins(), 0);
  EXPECT_EQ(encrypt("signer", Bytes(32, 1), true).rv, 0);  // nothing was left open
}

}  // namespace
