#include "operation_steps.h"

namespace {

constexpr const char* kName = "qorv_pkcs11_decrypt";

// C_Decrypt of `in` into `out` with its report; the module is told that `out` holds `in_len`
// bytes, since a decryption never yields more.
CK_RV decrypt_data(CK_SESSION_HANDLE session, const unsigned char* in, unsigned int in_len,
                   unsigned char* out, CK_ULONG* data_len) {
  *data_len = in_len;
  // The module only reads the ciphertext.
  const CK_RV rv = QRV_C_Decrypt(session, const_cast<unsigned char*>(in), in_len, out, data_len);
  error_check_function(rv, "C_Decrypt");
  return rv;
}

// Decrypts with the key found; the session is open with the user logged in. A key that must be
// authenticated for each use gets its own login, and the decryption is made again.
int decrypt_block(CardSession& card, CK_OBJECT_HANDLE key, const unsigned char* in,
                  unsigned int in_len, bool padding, unsigned char* out, unsigned int* out_len,
                  RefusedLogin* refused) {
  const CK_SESSION_HANDLE session = card.handle();
  CK_MECHANISM mechanism{padding ? CKM_RSA_PKCS : CKM_RSA_X_509, nullptr, 0};
  CK_RV rv = QRV_C_DecryptInit(session, &mechanism, key);
  error_check_function(rv, "C_DecryptInit");
  if (rv != CKR_OK) {
    QLOGE("%s: C_DecryptInit failed!!", kName);
    return result_code(rv);
  }
  CK_ULONG data_len = 0;
  rv = decrypt_data(session, in, in_len, out, &data_len);
  const ContextLogin tried =
      retry_with_key_login(kName, card, {QRV_C_DecryptInit, &mechanism, key, "C_DecryptInit"}, rv,
                           [&] { return decrypt_data(session, in, in_len, out, &data_len); });
  if (tried.step == ContextLogin::Step::kLoginRefused) {
    *refused = RefusedLogin::kKey;
  }
  if (!tried.operation_made()) {
    return result_code(tried.rv);
  }
  rv = tried.rv;
  if (rv != CKR_OK) {
    QLOGE("%s: C_Decrypt failed, ret = %d!!", kName, low32(rv));
    return result_code(rv);
  }
  if (data_len > in_len) {
    // More than the area holds: nothing of it may be read as the plaintext.
    QLOGE("%s: Error: card returned %lu bytes for %u, returning back", kName,
          static_cast<unsigned long>(data_len), in_len);
    return static_cast<int>(CKR_FUNCTION_FAILED);
  }
  *out_len = static_cast<unsigned int>(data_len);
  return 0;
}

}  // namespace

int qorv_pkcs11_decrypt_with_pins(const char* alias, unsigned int alias_len,
                                  const unsigned char* in, unsigned int in_len,
                                  const OperationPins& pins, bool padding, unsigned char* out,
                                  unsigned int* out_len, RefusedLogin* refused) {
  *refused = RefusedLogin::kNone;
  if (first_refused_argument(kName, {{alias == nullptr, "alias is NULL"},
                                     {alias_len == 0, "alias length is ZERO"},
                                     {in == nullptr, "Encrypt data buffer is NULL"},
                                     {in_len == 0, "encrypted_data Length is ZERO"},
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
  }
  if (found.result != 0) {
    return found.result;
  }
  return decrypt_block(session, found.key, in, in_len, padding, out, out_len, refused);
}

extern "C" int qorv_pkcs11_decrypt(const char* alias, unsigned int alias_len,
                                   const unsigned char* in, unsigned int in_len, const char* pin,
                                   unsigned long long pin_len, bool padding, unsigned char* out,
                                   unsigned int* out_len) {
  RefusedLogin refused = RefusedLogin::kNone;
  return qorv_pkcs11_decrypt_with_pins(alias, alias_len, in, in_len, {pin, pin_len, pin, pin_len},
                                       padding, out, out_len, &refused);
}
