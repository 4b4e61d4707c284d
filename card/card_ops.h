// The card operations: each one stands alone, drives the token module through the session
// engine, and returns a result code (0 success, 1 argument refused, else the module's code),
// a record or a list owned by the caller from then on. This header is what jni/ sees of
// card/; the steps the operations share are in card/operation_steps.h.
#ifndef QORV_CARD_CARD_OPS_H
#define QORV_CARD_CARD_OPS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/export.h"
#include "pkcs11/pkcs11.h"

extern "C" {

// The result code of an argument refused before the module is touched.
constexpr int kArgumentRefused = 1;

QORV_EXPORT int qorv_pkcs11_verify_pin(const char* pin, unsigned long long pin_len);

// The private-key operations on one RSA block. Both log the user in with the PIN, find the
// private key labelled `alias` (up to its NUL; `alias_len` must only be non-zero), and leave
// the module as they found it: a login they made logged out, their session closed, and the
// module finalised when the call initialised it. `*out_len` is set to 0 once the arguments
// pass and to the number of bytes written on success.
//
// Neither is told the size of `out`, so both hold to one block of at most kMaxRsaBlockBytes:
// decryption writes at most `in_len` bytes (its caller keeps `in_len` within the block), and
// encryption refuses a key whose modulus is longer than the block before the card signs.

// The longest RSA block handled: one block of a 4096-bit key.
constexpr unsigned kMaxRsaBlockBytes = 512;

// Decrypts `in` with the key, PKCS #1 v1.5 padded (`padding`) or raw; `out` holds `in_len`
// bytes. Returns CKR_KEY_HANDLE_INVALID when no private key has the label.
QORV_EXPORT int qorv_pkcs11_decrypt(const char* alias, unsigned int alias_len,
                                    const unsigned char* in, unsigned int in_len, const char* pin,
                                    unsigned long long pin_len, bool padding, unsigned char* out,
                                    unsigned int* out_len);

// Transforms `in` with the key through the card's signing operation, PKCS #1 v1.5 padded
// (`padding`) or raw; the result is as long as the modulus and `out` holds kMaxRsaBlockBytes.
// Returns CKR_KEY_HANDLE_INVALID when no private key has the label, CKR_KEY_SIZE_RANGE for a
// modulus longer than the block, CKR_DATA_LEN_RANGE for data the mechanism cannot take, and
// CKR_FUNCTION_FAILED when the card's result is not as long as the modulus.
QORV_EXPORT int qorv_pkcs11_encrypt(const char* alias, unsigned int alias_len,
                                    const unsigned char* in, unsigned long in_len, const char* pin,
                                    unsigned long long pin_len, bool padding, unsigned char* out,
                                    unsigned int* out_len);

// Token information: the record of the first slot that holds a token, read without a session
// or PIN and dumped to the debug log. A record that could not be read comes back all zero.
QORV_EXPORT CK_TOKEN_INFO qorv_pkcs11_get_token_info();
// Writes the four text fields byte by byte (as characters, then as values) and the eleven
// numbers (low 32 bits, signed) to the debug log: 203 lines.
QORV_EXPORT void print_token_info(CK_TOKEN_INFO* info);

// --- Certificate aliases and certificate retrieval ---

// One node of the list of certificate labels. `alias` is a NUL-terminated copy of one label
// (null only in a head that received none); `next` is null in the last node. Both the nodes
// and the labels come from malloc and belong to whoever holds the list.
struct PKCS11_all_aliases_st {
  char* alias;
  PKCS11_all_aliases_st* next;
};

// The value of one certificate. `cert_id` is the caller's label text, not a copy;
// `cert_data` (malloc) holds `cert_len` value bytes and one zero byte after them.
struct PKCS11_CERT_BYTES {
  const char* cert_id;
  unsigned char* cert_data;
  int cert_len;
};

// Appends the label of every certificate on the token to the list whose empty head the caller
// gives; returns 1 when the head holds a label afterwards, else 0. Labels read before a
// failure stay in the list.
QORV_EXPORT int get_all_aliases(PKCS11_all_aliases_st* head);
// A new list of every certificate label, or null when there is none.
QORV_EXPORT PKCS11_all_aliases_st* qorv_pkcs11_get_all_aliases();
// The value of the certificate labelled `alias`, or null when none could be read.
QORV_EXPORT PKCS11_CERT_BYTES* qorv_pkcs11_getCertChain(const char* alias);

}  // extern "C"

// --- The private keys (not exported: the host class CardKeys reaches it through its native) ---

// What the card says a private key may do: a bit for each of CKA_SIGN, CKA_DECRYPT and
// CKA_ALWAYS_AUTHENTICATE that the module answered with CK_TRUE, and its "unknown" bit (the
// same bit shifted by kKeyUsageUnknownShift) when the module gave no answer for it.
constexpr unsigned kKeySigns = 1;
constexpr unsigned kKeyDecrypts = 2;
constexpr unsigned kKeyAlwaysAuthenticates = 4;
constexpr unsigned kKeyUsageUnknownShift = 4;
// A key whose label no caller can name it by, listed with what could be read of the label:
// the bytes before its first NUL, the bytes as they are (not UTF-8), or none (the module
// refused the label, or gave a length its bytes do not bear out).
constexpr unsigned kKeyLabelHoldsNul = 0x100;
constexpr unsigned kKeyLabelNotUtf8 = 0x200;
constexpr unsigned kKeyLabelUnreadable = 0x400;

// One node of the list of private keys: `label` a NUL-terminated copy of the key's label, and
// `usage` its kKey* bits. Nodes and labels come from malloc and belong to whoever holds the list.
struct PrivateKeyNode {
  char* label;
  unsigned usage;
  PrivateKeyNode* next;
};

// Logs the user in with the PIN and lists the private keys the session then sees, in the
// module's order; a key without a label is passed over (no caller could name it), one whose
// label cannot be used is listed with a kKeyLabel* bit. The labels together hold at most
// 1 MiB: the list ends before a label that would pass that bound, as the aliases do. Leaves the
// module as it found it, as the private-key operations do. Returns 0 with the list in
// `*keys` (null when there is none), 1 for a refused argument, the login's refusal, or the code
// of the search or label read that failed; on any failure `*keys` stays null.
int qorv_pkcs11_list_private_keys(const char* pin, unsigned long long pin_len,
                                  PrivateKeyNode** keys);

// --- A private-key operation whose key's own login takes a PIN of its own (not exported: the
// host class CardKeys reaches it through its native) ---

// The two PINs of a private-key operation: the user's, for the session's login, and the one
// its key's own login (CKA_ALWAYS_AUTHENTICATE) sends, the user's when `key` is null.
struct OperationPins {
  const char* user;
  unsigned long long user_len;
  const char* key;
  unsigned long long key_len;
};

// The pins with the user's as the key's when the caller gave none (a null `key`).
inline OperationPins with_key_pin(const OperationPins& pins) {
  return pins.key != nullptr ? pins
                             : OperationPins{pins.user, pins.user_len, pins.user, pins.user_len};
}

// Which login of a private-key operation the module refused, if one was.
enum class RefusedLogin { kNone, kUser, kKey };

// As qorv_pkcs11_decrypt and qorv_pkcs11_encrypt, with the lines of those, but with the key's
// own login sending `pins.key`; `*refused` tells which login was refused. Both have the one
// signature of a private-key operation, CipherOperation (the data is one block, so its length
// is an unsigned int for both).
int qorv_pkcs11_decrypt_with_pins(const char* alias, unsigned int alias_len,
                                  const unsigned char* in, unsigned int in_len,
                                  const OperationPins& pins, bool padding, unsigned char* out,
                                  unsigned int* out_len, RefusedLogin* refused);
int qorv_pkcs11_encrypt_with_pins(const char* alias, unsigned int alias_len,
                                  const unsigned char* in, unsigned int in_len,
                                  const OperationPins& pins, bool padding, unsigned char* out,
                                  unsigned int* out_len, RefusedLogin* refused);
using CipherOperation = int (*)(const char* alias, unsigned int alias_len, const unsigned char* in,
                                unsigned int in_len, const OperationPins& pins, bool padding,
                                unsigned char* out, unsigned int* out_len, RefusedLogin* refused);

inline void free_private_key_list(PrivateKeyNode* list) {
  while (list != nullptr) {
    PrivateKeyNode* next = list->next;
    std::free(list->label);
    std::free(list);
    list = next;
  }
}

// Releases a label list or a certificate record the way its receiver must: field buffers
// first, then the node or record. Null is accepted.
inline void free_alias_list(PKCS11_all_aliases_st* list) {
  while (list != nullptr) {
    PKCS11_all_aliases_st* next = list->next;
    std::free(list->alias);
    std::free(list);
    list = next;
  }
}
inline void free_cert_bytes(PKCS11_CERT_BYTES* record) {
  if (record != nullptr) {
    std::free(record->cert_data);
    std::free(record);
  }
}

// Owners for what the certificate operations hand out, and for their malloc'd buffers.
struct MallocFree {
  void operator()(void* memory) const { std::free(memory); }
  void operator()(PKCS11_all_aliases_st* list) const { free_alias_list(list); }
  void operator()(PKCS11_CERT_BYTES* record) const { free_cert_bytes(record); }
  void operator()(PrivateKeyNode* list) const { free_private_key_list(list); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, MallocFree>;

// --- The held session (not exported: the host class CardSession reaches it through its natives)
// ---
//
// One session that stays open and logged in across calls, so that each signature or
// decryption costs the card only its own operation. It is one record behind a handle that the
// library hands out; every call takes the card lock and finds the record by its handle in the
// table of live sessions, so a handle that was closed, or never given, reaches no memory.

// Bytes read from the card; `bytes` is null for none.
struct HeldBytes {
  MallocPtr<unsigned char> bytes;
  CK_ULONG size = 0;
};

// A private key as the open read it: `usage` holds the kKey* bits of private_keys.
struct HeldKey {
  HeldBytes label;
  HeldBytes id;                      // CKA_ID
  HeldBytes modulus;                 // CKA_MODULUS (RSA keys)
  HeldBytes ec_params;               // CKA_EC_PARAMS (EC keys)
  CK_ULONG key_type = ~CK_ULONG{0};  // CKA_KEY_TYPE; all ones when the card gave none
  unsigned usage = 0;
  CK_OBJECT_HANDLE handle = 0;
};

struct HeldCertificate {
  HeldBytes label;
  HeldBytes id;          // CKA_ID
  HeldBytes value;       // CKA_VALUE: the DER
  bool trusted = false;  // CKA_TRUSTED is CK_TRUE; false when the card gave no answer
};

// What the open read in its one session: the keys and certificates in the card's order, and
// the token's serial number and label (blank-padded, as the token record has them).
struct HeldContents {
  std::unique_ptr<HeldKey[]> keys;
  std::size_t key_count = 0;
  std::unique_ptr<HeldCertificate[]> certificates;
  std::size_t certificate_count = 0;
  unsigned char serial[16] = {};
  unsigned char token_label[32] = {};
};

// How a call of the held session ended. `result` is the module's code behind it (0 for
// kDone), or kArgumentRefused.
enum class HeldStatus {
  kDone = 0,
  kRefused = 1,      // the card refused the open or the operation: `result` says how
  kPinRefused = 2,   // the card refused the PIN (the user's login or the key's own)
  kCardAbsent = 3,   // the card went away, and no card is there to open afresh
  kCardChanged = 4,  // the card went away, and the one there now is another or lacks the key
  kClosed = 5,       // the handle names no open held session
};
struct HeldOutcome {
  HeldStatus status;
  int result;
};

// Opens a held session: the module initialised (or shared), the first slot with a token, one
// session, one login with the PIN, then the keys, the certificates and the token's serial and
// label read in that session into `*contents`. Returns kDone with the new session's handle (never
// 0) in `*handle`; otherwise leaves the module as it found it. A login that finds the user
// already logged in (by another user of the module) is refused: the PIN was not checked.
HeldOutcome held_session_open(const char* pin, CK_ULONG pin_len, std::uint64_t* handle,
                              HeldContents* contents);

// Signs (through the card's signing operation, CKM_RSA_PKCS with `padding`, else
// CKM_RSA_X_509) or decrypts one block with the key at index `key` of the open's contents, in
// the held session: no new initialisation, session, login or search. An EC key signs instead
// a digest the caller computed (at most kMaxEcDigestBytes) with CKM_ECDSA, `padding` unused:
// the result is r||s as the card gives it, twice the curve's size. `out` holds
// kMaxRsaBlockBytes; `*out_len` gets the bytes written. A key that needs a login of its own
// gets it with the PIN right after its Init. When the card, the reader or the session has
// gone, the session is dropped and the operation made once more on a fresh open with the PIN,
// which must find the same token serial and the key's certificate before its login, and a key
// of the same label and modulus after it.
HeldOutcome held_session_sign(std::uint64_t handle, std::size_t key, const unsigned char* in,
                              CK_ULONG in_len, bool padding, const char* pin, CK_ULONG pin_len,
                              unsigned char* out, unsigned int* out_len);
HeldOutcome held_session_decrypt(std::uint64_t handle, std::size_t key, const unsigned char* in,
                                 CK_ULONG in_len, bool padding, const char* pin, CK_ULONG pin_len,
                                 unsigned char* out, unsigned int* out_len);

// The key agreement of the EC key at index `key` with the peer's public point (uncompressed,
// 0x04 || x || y, as the caller gives it): CKM_ECDH1_DERIVE with CKD_NULL into a session
// object of CKK_GENERIC_SECRET, whose value is read and which is destroyed on every path.
// `out` holds kMaxRsaBlockBytes; `*out_len` gets the shared secret's length, the curve's size
// (the x coordinate of the shared point). The point goes to the card as it is, and once more
// wrapped in a DER OCTET STRING when the card refuses it with CKR_ARGUMENTS_BAD or
// CKR_MECHANISM_PARAM_INVALID. A key that needs a login of its own, and a card that went
// away, are met as for a signature.
HeldOutcome held_session_derive(std::uint64_t handle, std::size_t key, const unsigned char* point,
                                CK_ULONG point_len, const char* pin, CK_ULONG pin_len,
                                unsigned char* out, unsigned int* out_len);

// The longest digest an ECDSA signature takes: a SHA-512 digest.
constexpr CK_ULONG kMaxEcDigestBytes = 64;

// The size in bytes of the named curve whose DER OID `params` (CKA_EC_PARAMS) holds: its
// field's, which is also its order's, so r, s and a shared secret are each this long. 0 for
// a curve not named here (explicit parameters, another curve): P-256, P-384, P-521 and
// brainpool P-256r1, P-384r1, P-512r1 are.
CK_ULONG ec_curve_bytes(const unsigned char* params, CK_ULONG size);

// Logs out, closes the session and finalises the module where the held session initialised
// it; kClosed when the handle names no open held session (also a second close).
HeldOutcome held_session_close(std::uint64_t handle);

#endif  // QORV_CARD_CARD_OPS_H
