// The steps of the held session that its open and its operations share: reading what the
// card holds in one session, and finding a key again after a fresh open.
#ifndef QORV_CARD_HELD_STEPS_H
#define QORV_CARD_HELD_STEPS_H

#include "card_ops.h"
#include "engine/engine.h"

// The most bytes the open reads in all (labels, identifiers, moduli, parameters and
// certificates together): far above any card's few certificates of a few KiB, and a bound on
// what a hostile token can make the process hold where the count of objects alone is not.
constexpr CK_ULONG kMaxHeldBytes = CK_ULONG{16} << 20;

// Reads the token's serial number and label, the private keys and the certificates in the
// logged-in `session` on `slot` into `*contents`. Keys and certificates without a label are
// passed over; the enumerations end at kMaxListedObjects objects, kMaxLabelBytes of labels or
// kMaxHeldBytes in all, with an error line. Returns CKR_OK, or the code of the call that
// failed (contents then partly read).
CK_RV read_held_contents(CK_SESSION_HANDLE session, CK_SLOT_ID slot, HeldContents* contents);

// The token's serial number, as the token record has it; the code of C_GetTokenInfo.
CK_RV read_token_serial(CK_SLOT_ID slot, unsigned char (&serial)[16]);

// Copies `from` into `*to`; false when there is no memory for it.
bool copy_held_bytes(const HeldBytes& from, HeldBytes* to);

// The handle of a private key labelled `label` whose attribute `type` (CKA_MODULUS of an RSA
// key, CKA_EC_PARAMS of an EC key) is `value`, found in `session`, or 0 when the session sees
// none (a different card, or the key gone). Returns CKR_OK or the code of the call that
// failed, with `*key` 0.
CK_RV find_same_key(CK_SESSION_HANDLE session, const HeldBytes& label, CK_ATTRIBUTE_TYPE type,
                    const HeldBytes& value, CK_OBJECT_HANDLE* key);

// The key agreement in `session` with the private key `key` and the peer's uncompressed
// `point`: the derived secret's value, `curve_bytes` long, written to `out`, the derived object
// destroyed on every path. `*written` gets the bytes written. Returns CKR_OK or the code of the
// step that failed, `out` then holding nothing of the secret.
CK_RV derive_shared_secret(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                           const unsigned char* point, CK_ULONG point_len, CK_ULONG curve_bytes,
                           unsigned char* out, CK_ULONG* written);

// Whether the session sees a certificate whose DER is `value`: `*found`. Returns CKR_OK or the
// code of the search call that failed.
CK_RV find_certificate(CK_SESSION_HANDLE session, const HeldBytes& value, bool* found);

// The certificate of `key` among what the open read: the first of the same CKA_ID, or (for a
// key without one) of the same label; null when there is none.
const HeldCertificate* certificate_of(const HeldContents& contents, const HeldKey& key);

#endif  // QORV_CARD_HELD_STEPS_H
