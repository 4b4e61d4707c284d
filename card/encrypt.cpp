#include <openssl/bn.h>

#include <limits>
#include <memory>

#include "operation_steps.h"
#include "read_attribute.h"

namespace {

constexpr const char* kName = "qorv_pkcs11_encrypt";
constexpr const char* kModulusStep = "pkcs11_key_getattr_bn";
// PKCS #1 v1.5 signature padding takes at least 11 bytes of the block.
constexpr CK_ULONG kPkcs1PaddingBytes = 11;

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};

// A length the module may give for a value it has: not 0, not "unavailable", and within what
// the big-number code takes.
bool usable_length(CK_ULONG length) {
  return length != 0 && length <= static_cast<CK_ULONG>(std::numeric_limits<int>::max());
}

// The modulus length in significant bytes: leading zero bytes of the stored value do not
// count. Returns CKR_OK, the module's refusal, CKR_FUNCTION_FAILED for an answer without a
// usable modulus, or CKR_HOST_MEMORY.
CK_RV read_modulus_length(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, int* modulus_len) {
  QLOGD("%s: ", kModulusStep);
  QLOGD("%s: Calling C_GetAttributeValue", kModulusStep);
  CK_RV refusal = CKR_OK;
  const AttributeRead read = read_attribute(
      session, key, CKA_MODULUS, ~CK_ULONG{0},
      [&refusal](AttributeAnswer answer, CK_RV rv, CK_ULONG length) {
        if (answer == AttributeAnswer::kLength) {
          error_check_function(rv, "PKCS11 C_GetAttributeValue");
        }
        refusal = rv != CKR_OK ? rv : usable_length(length) ? CKR_OK : CKR_FUNCTION_FAILED;
        return refusal == CKR_OK;
      });
  if (const CK_RV rv = read_result(read, refusal); rv != CKR_OK) {
    return rv;
  }
  const std::unique_ptr<BIGNUM, BnDeleter> n(
      BN_bin2bn(read.bytes.get(), static_cast<int>(read.length), nullptr));
  if (!n) {
    return CKR_HOST_MEMORY;
  }
  const int bits = BN_num_bits(n.get());
  if (bits == 0) {
    return CKR_FUNCTION_FAILED;  // a modulus of zero
  }
  QLOGD("%s: ret: %d", kModulusStep, 1);
  *modulus_len = (bits + 7) / 8;
  return CKR_OK;
}

// The modulus step with its lines on failure. The session is closed here already; the
// teardown closes it again, and the module refuses that second close.
CK_RV pkcs11_key_getattr_bn(CardSession& session, CK_OBJECT_HANDLE key, int* modulus_len) {
  const CK_RV rv = read_modulus_length(session.handle(), key, modulus_len);
  if (rv != CKR_OK) {
    QLOGD("%s: ret: %d", kModulusStep, 0);
    QLOGD("%s: Encrypt pkcs11_key_getattr_bn ret -1, n is NULL", kName);
    session.close_session();
  }
  return rv;
}

// Refuses what the card must not be given: a block longer than callers' output areas, and
// data longer than the mechanism takes (a module may end the process on raw input longer
// than the modulus).
CK_RV check_block(int modulus_len, unsigned long in_len, bool padding) {
  if (modulus_len > static_cast<int>(kMaxRsaBlockBytes)) {
    QLOGE("%s: Error: modulus of %d bytes is longer than %u, returning back", kName, modulus_len,
          kMaxRsaBlockBytes);
    return CKR_KEY_SIZE_RANGE;
  }
  const CK_ULONG room = static_cast<CK_ULONG>(modulus_len);
  const CK_ULONG overhead = padding ? kPkcs1PaddingBytes : 0;
  if (in_len > room || room - in_len < overhead) {
    QLOGE("%s: Error: %lu bytes of data do not fit a modulus of %d bytes, returning back", kName,
          in_len, modulus_len);
    return CKR_DATA_LEN_RANGE;
  }
  return CKR_OK;
}

// C_Sign of `in` into `out`, which holds `*siglen` bytes, with its report.
CK_RV sign_data(CK_SESSION_HANDLE session, const unsigned char* in, unsigned long in_len,
                unsigned char* out, CK_ULONG* siglen) {
  // The module only reads the data.
  const CK_RV rv = QRV_C_Sign(session, const_cast<unsigned char*>(in), in_len, out, siglen);
  error_check_function(rv, "C_Sign");
  return rv;
}

// Has the card sign `in`; the session is open with the user logged in. A key that must be
// authenticated for each use gets its own login, and the signing is made again.
int sign_block(CardSession& card, CK_OBJECT_HANDLE key, const unsigned char* in,
               unsigned long in_len, bool padding, unsigned char* out, unsigned int* out_len,
               RefusedLogin* refused) {
  int modulus_len = 0;
  CK_RV rv = pkcs11_key_getattr_bn(card, key, &modulus_len);
  if (rv != CKR_OK) {
    return result_code(rv);
  }
  CK_MECHANISM mechanism{padding ? CKM_RSA_PKCS : CKM_RSA_X_509, nullptr, 0};
  CK_ULONG siglen = static_cast<CK_ULONG>(modulus_len);
  QLOGD("%s: siglen = %u", kName, static_cast<unsigned>(modulus_len));
  QLOGD("%s: sig size = %d", kName, modulus_len);
  rv = check_block(modulus_len, in_len, padding);
  if (rv != CKR_OK) {
    return result_code(rv);
  }
  const CK_SESSION_HANDLE session = card.handle();
  // A failed initialisation is left to C_Sign, whose refusal becomes the result.
  error_check_function(QRV_C_SignInit(session, &mechanism, key), "C_SignInit");
  rv = sign_data(session, in, in_len, out, &siglen);
  const ContextLogin tried =
      retry_with_key_login(kName, card, {QRV_C_SignInit, &mechanism, key, "C_SignInit"}, rv, [&] {
        siglen = static_cast<CK_ULONG>(modulus_len);
        return sign_data(session, in, in_len, out, &siglen);
      });
  if (tried.step == ContextLogin::Step::kLoginRefused) {
    *refused = RefusedLogin::kKey;
  }
  if (!tried.operation_made()) {
    return result_code(tried.rv);
  }
  rv = tried.rv;
  if (rv != CKR_OK) {
    QLOGE("%s: C_Sign failed!!, ret = %d", kName, low32(rv));
    return result_code(rv);
  }
  QLOGD("%s: siglen at the end= %u", kName, static_cast<unsigned>(siglen));
  QLOGD("%s: sig size at the end= %d", kName, modulus_len);
  if (siglen != static_cast<CK_ULONG>(modulus_len)) {
    return static_cast<int>(CKR_FUNCTION_FAILED);
  }
  *out_len = static_cast<unsigned int>(modulus_len);
  return 0;
}

// The encryption of both entry points, over the exported one's wider data length.
int encrypt_with_pins(const char* alias, unsigned int alias_len, const unsigned char* in,
                      unsigned long in_len, const OperationPins& pins, bool padding,
                      unsigned char* out, unsigned int* out_len, RefusedLogin* refused) {
  *refused = RefusedLogin::kNone;
  QLOGD("%s: ", kName);
  if (first_refused_argument(kName, {{alias == nullptr, "alias is NULL"},
                                     {alias_len == 0, "alias length is ZERO"},
                                     {in == nullptr, "Unencrypted data buffer is NULL"},
                                     {in_len == 0, "Unencrypted buf Length is ZERO"},
                                     {pins.user == nullptr, "pin ptr is NULL"},
                                     {pins.user_len == 0, "pinLen is ZERO"},
                                     {out == nullptr, "Decrypt data buffer is NULL"}})) {
    return kArgumentRefused;
  }
  if (output_length_missing(kName, out_len)) {
    return kArgumentRefused;
  }
  *out_len = 0;
  CardSession session = CardSession::open(SessionEnd::kLogoutAndCleanup, kName);
  const KeyLookup found = login_and_find_key(kName, session, alias, pins);
  if (!found.logged_in) {
    *refused = RefusedLogin::kUser;
    return found.result;
  }
  const int result = found.result != 0 ? found.result
                                       : sign_block(session, found.key, in, in_len, padding, out,
                                                    out_len, refused);
  session.end();
  QLOGD("%s: Encrypted size: %d", kName, static_cast<int>(*out_len));
  return result;
}

}  // namespace

int qorv_pkcs11_encrypt_with_pins(const char* alias, unsigned int alias_len,
                                  const unsigned char* in, unsigned int in_len,
                                  const OperationPins& pins, bool padding, unsigned char* out,
                                  unsigned int* out_len, RefusedLogin* refused) {
  return encrypt_with_pins(alias, alias_len, in, in_len, pins, padding, out, out_len, refused);
}

extern "C" int qorv_pkcs11_encrypt(const char* alias, unsigned int alias_len,
                                   const unsigned char* in, unsigned long in_len, const char* pin,
                                   unsigned long long pin_len, bool padding, unsigned char* out,
                                   unsigned int* out_len) {
  RefusedLogin refused = RefusedLogin::kNone;
  return encrypt_with_pins(alias, alias_len, in, in_len, {pin, pin_len, pin, pin_len}, padding, out,
                           out_len, &refused);
}
