#include <cstring>

#include "held_steps.h"

// The key agreement's two calls, referenced weakly: a module that lacks them still loads the
// library, and the agreement is then refused with CKR_FUNCTION_NOT_SUPPORTED.
#pragma weak QRV_C_DestroyObject
#pragma weak QRV_C_DeriveKey

namespace {

constexpr const char* kName = "held_session_derive";

// A named curve: the DER of its OID (tag, length, value) and its size in bytes.
struct NamedCurve {
  unsigned char der[11];
  CK_ULONG der_size;
  CK_ULONG bytes;
};

constexpr NamedCurve kCurves[] = {
    {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 10, 32},        // P-256
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 7, 48},                           // P-384
    {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 7, 66},                           // P-521
    {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, 11, 32},  // bP-256r1
    {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, 11, 48},  // bP-384r1
    {{0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, 11, 64},  // bP-512r1
};

// The longest public point taken: an uncompressed point of P-521, the largest curve above.
constexpr CK_ULONG kMaxPointBytes = 1 + 2 * 66;

// The point as a DER OCTET STRING, for a module that wants the X9.62 ECPoint wrapped.
struct WrappedPoint {
  unsigned char bytes[3 + kMaxPointBytes] = {};
  CK_ULONG size = 0;
};

WrappedPoint wrapped(const unsigned char* point, CK_ULONG point_len) {
  WrappedPoint der;
  der.bytes[der.size++] = 0x04;
  if (point_len >= 0x80) {
    der.bytes[der.size++] = 0x81;
  }
  der.bytes[der.size++] = static_cast<unsigned char>(point_len);
  std::memcpy(der.bytes + der.size, point, point_len);
  der.size += point_len;
  return der;
}

// C_DeriveKey with the point as given: a generic secret as a session object whose value can
// be read.
CK_RV derive(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const unsigned char* point,
             CK_ULONG point_len, CK_OBJECT_HANDLE* derived) {
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_BBOOL no = CK_FALSE;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE secret_template[] = {
      {CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &generic, sizeof generic},
      {CKA_TOKEN, &no, sizeof no},         {CKA_SENSITIVE, &no, sizeof no},
      {CKA_EXTRACTABLE, &yes, sizeof yes},
  };
  // The module only reads the point.
  CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, point_len, const_cast<CK_BYTE_PTR>(point)};
  CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
  *derived = CK_INVALID_HANDLE;
  const CK_RV rv = QRV_C_DeriveKey(session, &mechanism, key, secret_template,
                                   sizeof secret_template / sizeof secret_template[0], derived);
  if (rv != CKR_OK) {
    *derived = CK_INVALID_HANDLE;  // what a refusing module wrote there names nothing of ours
  }
  return rv;
}

// Whether a raw point also reads as a DER OCTET STRING of the bytes after its first two or
// three: an X coordinate whose first byte is the rest's length (0x7F for a 129-byte point of
// brainpoolP512r1). A module that takes either form (SoftHSM2) reads such a point as wrapped
// and fails on what it unwrapped, so it goes wrapped first.
bool reads_as_wrapped(const unsigned char* point, CK_ULONG point_len) {
  if (point_len < 2 || point[0] != 0x04) {
    return false;
  }
  if (point[1] < 0x80) {
    return point[1] == point_len - 2;
  }
  return point[1] == 0x81 && point_len >= 3 && point[2] == point_len - 3;
}

bool point_refused(CK_RV rv) {
  return rv == CKR_ARGUMENTS_BAD || rv == CKR_MECHANISM_PARAM_INVALID;
}

// What the read of the derived object found: whether it is a secret of this session, as a
// C_DeriveKey makes it, and with that the answer to the value read.
struct SecretRead {
  CK_RV rv;
  bool foreign;  // the module named an object of the token, or one that is no secret
};

// Reads the derived secret into `out`, with its class and whether it is a token object in the
// same call: exactly `curve_bytes` of a session's secret key, or a refusal with `out` wiped. A
// module that names another object than one it derived (a key or a certificate of the token)
// gives nothing of that object's value out.
SecretRead read_secret(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE derived, CK_ULONG curve_bytes,
                       unsigned char* out) {
  CK_OBJECT_CLASS cls = ~CK_ULONG{0};
  CK_BBOOL on_token = CK_TRUE;
  CK_ATTRIBUTE read[] = {
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_TOKEN, &on_token, sizeof on_token},
      {CKA_VALUE, out, curve_bytes},
  };
  SecretRead found{QRV_C_GetAttributeValue(session, derived, read, 3), false};
  const bool described = read[0].ulValueLen == sizeof cls && read[1].ulValueLen == sizeof on_token;
  found.foreign = described && (cls != CKO_SECRET_KEY || on_token != CK_FALSE);
  if (found.rv == CKR_OK && (found.foreign || !described)) {
    QLOGE("%s: Error: the card named an object that is not the secret it derived", kName);
    found.rv = CKR_FUNCTION_FAILED;
  } else if (found.rv == CKR_OK && read[2].ulValueLen != curve_bytes) {
    QLOGE("%s: Error: the card gave a secret of %lu bytes, not %lu", kName,
          static_cast<unsigned long>(read[2].ulValueLen), static_cast<unsigned long>(curve_bytes));
    found.rv = CKR_FUNCTION_FAILED;
  }
  if (found.rv != CKR_OK) {
    std::memset(out, 0, curve_bytes);
  }
  return found;
}

}  // namespace

CK_ULONG ec_curve_bytes(const unsigned char* params, CK_ULONG size) {
  for (const NamedCurve& curve : kCurves) {
    if (params != nullptr && size == curve.der_size && std::memcmp(params, curve.der, size) == 0) {
      return curve.bytes;
    }
  }
  return 0;
}

CK_RV derive_shared_secret(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                           const unsigned char* point, CK_ULONG point_len, CK_ULONG curve_bytes,
                           unsigned char* out, CK_ULONG* written) {
  *written = 0;
  if (QRV_C_DeriveKey == nullptr || QRV_C_DestroyObject == nullptr) {
    QLOGE("%s: Error: the module has no C_DeriveKey or C_DestroyObject", kName);
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  if (point_len > kMaxPointBytes) {
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CK_OBJECT_HANDLE derived = CK_INVALID_HANDLE;
  const WrappedPoint der = wrapped(point, point_len);
  const bool wrapped_first = reads_as_wrapped(point, point_len);
  CK_RV rv = wrapped_first ? derive(session, key, der.bytes, der.size, &derived)
                           : derive(session, key, point, point_len, &derived);
  if (point_refused(rv)) {
    QLOGD("%s: the point was refused (0x%08x), trying it %s", kName, static_cast<unsigned>(rv),
          wrapped_first ? "raw" : "DER-wrapped");
    rv = wrapped_first ? derive(session, key, point, point_len, &derived)
                       : derive(session, key, der.bytes, der.size, &derived);
  }
  if (rv != CKR_OK) {
    QLOGE("%s: C_DeriveKey returned 0x%08x", kName, static_cast<unsigned>(rv));
    return rv;
  }
  if (derived == CK_INVALID_HANDLE) {
    QLOGE("%s: Error: the card derived no object", kName);
    return CKR_FUNCTION_FAILED;
  }
  const SecretRead secret = read_secret(session, derived, curve_bytes, out);
  // The session is read-only, so a module keeps its token objects whatever is asked; what the
  // card says is not the secret is not asked to go all the same.
  if (!secret.foreign) {
    const CK_RV destroyed = QRV_C_DestroyObject(session, derived);
    if (destroyed != CKR_OK) {
      QLOGD("%s: C_DestroyObject returned 0x%08x", kName, static_cast<unsigned>(destroyed));
    }
  }
  rv = secret.rv;
  if (rv != CKR_OK) {
    QLOGE("%s: reading the secret returned 0x%08x", kName, static_cast<unsigned>(rv));
    return rv;
  }
  *written = curve_bytes;
  return CKR_OK;
}
