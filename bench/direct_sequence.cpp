// The direct sequences: for each operation, the module calls that the library makes for it,
// in the same order and with the same arguments, and nothing else (no log, no reporter, no
// copies beyond what the caller needs). `qorv_bench --check` compares both sides call by call.
#include <cstring>

#include "operations.h"

namespace bench {

namespace {

// Stands for "no session opened". The operations do not test for it: they pass it on to the later
// calls like any other handle.
constexpr CK_SESSION_HANDLE kNoSession = ~CK_ULONG{0};
// Size of the slot arrays on the stack; a larger count is turned away before the module is asked
// to fill one.
constexpr CK_ULONG kMaxSlots = 64;

// engine_init's calls: initialise, count the slots with a token, list them, open a serial
// session on the first.
CK_SESSION_HANDLE open_session(const CK_FUNCTION_LIST& m) {
  (void)m.C_Initialize(nullptr);
  // Starting from 0 makes a failed count query that leaves it alone end like a reader without a
  // token.
  CK_ULONG count = 0;
  (void)m.C_GetSlotList(CK_TRUE, nullptr, &count);
  if (count == 0 || count > kMaxSlots) {
    return kNoSession;
  }
  CK_SLOT_ID slots[kMaxSlots];
  // count goes in as the array's room and comes back as the number of slots written, which can
  // have dropped to 0 if the token was pulled since the first call.
  if (m.C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) {
    return kNoSession;
  }
  // PKCS #11 reserves 0 as the invalid handle, so a session still 0 after the call means that none
  // was opened.
  CK_SESSION_HANDLE session = 0;
  (void)m.C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  return session != 0 ? session : kNoSession;
}

// engine_cleanup: the session closed, the module finalised.
void close_and_finalize(const CK_FUNCTION_LIST& m, CK_SESSION_HANDLE session) {
  (void)m.C_CloseSession(session);
  (void)m.C_Finalize(nullptr);
}

// engine_logout and engine_cleanup.
void teardown(const CK_FUNCTION_LIST& m, CK_SESSION_HANDLE session) {
  (void)m.C_Logout(session);
  // Logging out needs the session, so it comes before the close.
  close_and_finalize(m, session);
}

// The login, and after a refusal the session record the library reads the attempts from.
int login(const CK_FUNCTION_LIST& m, CK_SESSION_HANDLE session, const std::string& pin) {
  // The PKCS #11 prototypes take non-const pointers even for input, hence the cast. The PIN goes
  // with its length and needs no NUL.
  auto* bytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
  const CK_RV rv = m.C_Login(session, CKU_USER, bytes, pin.size());
  if (rv != CKR_OK) {
    // The record is dropped; only the making of the call matters here.
    CK_SESSION_INFO info{};
    (void)m.C_GetSessionInfo(session, &info);
  }
  return static_cast<int>(rv);
}

// A search for one object of a class and a label: init, one find, final.
CK_OBJECT_HANDLE find_object(const CK_FUNCTION_LIST& m, CK_SESSION_HANDLE session,
                             CK_OBJECT_CLASS object_class, const std::string& label) {
  CK_ATTRIBUTE search[] = {
      {CKA_CLASS, &object_class, sizeof object_class},
      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
  };
  // A search that did not start has nothing to end, so this exit skips C_FindObjectsFinal.
  if (m.C_FindObjectsInit(session, search, 2) != CKR_OK) {
    return CK_INVALID_HANDLE;
  }
  // Room for one handle: when several objects share the class and label, the first one the module
  // returns is used. count decides whether there was a match.
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  CK_ULONG count = 0;
  (void)m.C_FindObjects(session, &object, 1, &count);
  (void)m.C_FindObjectsFinal(session);
  return count != 0 ? object : CK_INVALID_HANDLE;
}

// Reads one attribute the PKCS #11 way: its length, then its value.
bool read_attribute(const CK_FUNCTION_LIST& m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, Bytes* value) {
  // A null pValue asks only for the length, which the module stores in ulValueLen.
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  if (m.C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == 0) {
    return false;
  }
  value->resize(attribute.ulValueLen);
  attribute.pValue = value->data();
  if (m.C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == 0) {
    return false;
  }
  // The second call may report fewer bytes than the first: after 256 and then 250, the value is
  // cut to 250. An empty value counts as a failure in both calls.
  value->resize(attribute.ulValueLen);
  return true;
}

// CKM_RSA_PKCS has the module apply or strip PKCS #1 v1.5 padding; CKM_RSA_X_509 is the raw
// operation, with any padding left to the caller.
CK_MECHANISM rsa_mechanism(bool padding) {
  return CK_MECHANISM{padding ? CKM_RSA_PKCS : CKM_RSA_X_509, nullptr, 0};
}

void verify_pin(const CK_FUNCTION_LIST& m, const Inputs& in, Outcome* out) {
  const CK_SESSION_HANDLE session = open_session(m);
  out->rv = login(m, session, in.pin);
  teardown(m, session);
}

// The output is sized to out_capacity up front so that the module writes straight into it, then
// cut to the real length. When no key matches, rv keeps the login's 0 and the output is empty.
void decrypt(const CK_FUNCTION_LIST& m, const Inputs& in, Outcome* out) {
  out->bytes.resize(in.out_capacity);
  CK_ULONG length = 0;
  const CK_SESSION_HANDLE session = open_session(m);
  out->rv = login(m, session, in.pin);
  if (out->rv == 0) {
    const CK_OBJECT_HANDLE key = find_object(m, session, CKO_PRIVATE_KEY, in.label);
    CK_MECHANISM mechanism = rsa_mechanism(in.padding);
    if (key != CK_INVALID_HANDLE) {
      out->rv = static_cast<int>(m.C_DecryptInit(session, &mechanism, key));
    }
    if (key != CK_INVALID_HANDLE && out->rv == 0) {
      // Goes in as the room for the plaintext and comes back as its length. out_capacity must
      // therefore be at least the ciphertext's size, for example 256 bytes for a 2048-bit key.
      length = in.data.size();
      out->rv = static_cast<int>(m.C_Decrypt(session, const_cast<unsigned char*>(in.data.data()),
                                             in.data.size(), out->bytes.data(), &length));
      // After a failure the module's length means nothing, so no bytes are handed out.
      length = out->rv == 0 ? length : 0;
    }
  }
  out->bytes.resize(length);
  teardown(m, session);
}

// The output comes from C_Sign with the private key, which is why this operation needs the login
// and searches for CKO_PRIVATE_KEY.
void encrypt(const CK_FUNCTION_LIST& m, const Inputs& in, Outcome* out) {
  out->bytes.resize(in.out_capacity);
  CK_ULONG length = 0;
  const CK_SESSION_HANDLE session = open_session(m);
  out->rv = login(m, session, in.pin);
  if (out->rv != 0) {
    out->bytes.clear();
    teardown(m, session);
    return;
  }
  const CK_OBJECT_HANDLE key = find_object(m, session, CKO_PRIVATE_KEY, in.label);
  Bytes modulus;
  if (key != CK_INVALID_HANDLE && read_attribute(m, session, key, CKA_MODULUS, &modulus)) {
    size_t first = 0;  // the library counts significant bytes only
    while (first < modulus.size() && modulus[first] == 0) {
      ++first;
    }
    // A 2048-bit modulus stored as 257 bytes with a leading zero gives 256, the length of a
    // signature.
    const CK_ULONG modulus_length = modulus.size() - first;
    CK_MECHANISM mechanism = rsa_mechanism(in.padding);
    (void)m.C_SignInit(session, &mechanism, key);
    CK_ULONG signature_length = modulus_length;
    out->rv = static_cast<int>(m.C_Sign(session, const_cast<unsigned char*>(in.data.data()),
                                        in.data.size(), out->bytes.data(), &signature_length));
    // A signature of any other length than the modulus is dropped, leaving the output empty while
    // rv stays 0.
    length = (out->rv == 0 && signature_length == modulus_length) ? modulus_length : 0;
  }
  out->bytes.resize(length);
  teardown(m, session);
}

// Walks the certificates one handle at a time, reading each label before asking for the next. rv
// is 0 only if at least one label was read.
void aliases(const CK_FUNCTION_LIST& m, const Inputs& /*in*/, Outcome* out) {
  size_t found = 0;
  const CK_SESSION_HANDLE session = open_session(m);
  CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
  CK_ATTRIBUTE search{CKA_CLASS, &certificate, sizeof certificate};
  if (m.C_FindObjectsInit(session, &search, 1) == CKR_OK) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    if (m.C_FindObjects(session, &object, 1, &count) == CKR_OK) {
      Bytes label;
      // The walk stops at the first label that is empty or cannot be read: if the second of three
      // certificates has none, only the first is listed.
      while (count != 0 && read_attribute(m, session, object, CKA_LABEL, &label)) {
        // Strings left in labels by an earlier run are overwritten and keep their storage; the
        // list grows only past its old size, and the final resize drops leftovers.
        if (found == out->labels.size()) {
          out->labels.emplace_back();
        }
        out->labels[found++].assign(label.begin(), label.end());
        if (m.C_FindObjects(session, &object, 1, &count) != CKR_OK) {
          break;
        }
      }
      (void)m.C_FindObjectsFinal(session);
    }
  }
  // The enumeration never logs in, so it never logs out.
  close_and_finalize(m, session);
  out->labels.resize(found);
  out->rv = found != 0 ? 0 : 1;
}

// Reads the certificate without a login. rv starts at 1 and becomes 0 only once the value has been
// read in full.
void certificate(const CK_FUNCTION_LIST& m, const Inputs& in, Outcome* out) {
  const CK_SESSION_HANDLE session = open_session(m);
  CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
  CK_ATTRIBUTE search[] = {
      {CKA_CLASS, &certificate_class, sizeof certificate_class},
      {CKA_LABEL, const_cast<char*>(in.label.data()), in.label.size()},
  };
  out->rv = 1;
  if (m.C_FindObjectsInit(session, search, 2) == CKR_OK) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    if (m.C_FindObjects(session, &object, 1, &count) == CKR_OK &&
        read_attribute(m, session, object, CKA_VALUE, &out->bytes)) {
      out->rv = 0;
      (void)m.C_FindObjectsFinal(session);
    }
  }
  (void)m.C_CloseSession(session);
  (void)m.C_Finalize(nullptr);
  // read_attribute may have resized the buffer before its second call failed, so a failure clears
  // it.
  if (out->rv != 0) {
    out->bytes.clear();
  }
}

// Needs no session, since C_GetTokenInfo takes a slot. rv stays 1 when there is no usable slot.
void token_info(const CK_FUNCTION_LIST& m, const Inputs& /*in*/, Outcome* out) {
  // The module's own layout of the record: the packed one plus its alignment padding.
  alignas(8) unsigned char record[sizeof(CK_TOKEN_INFO) + 8] = {};
  out->rv = 1;
  const CK_RV init = m.C_Initialize(nullptr);
  // A module that is already initialised is good enough to go on with; after any other error no
  // further call is made.
  if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    out->bytes.clear();
    return;
  }
  CK_ULONG count = 0;
  (void)m.C_GetSlotList(CK_TRUE, nullptr, &count);
  CK_SLOT_ID slots[kMaxSlots];
  if (count != 0 && count <= kMaxSlots && m.C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK &&
      count != 0) {
    out->rv = static_cast<int>(m.C_GetTokenInfo(slots[0], record));
  }
  (void)m.C_Finalize(nullptr);
  // The label is the record's first field, 32 bytes padded with blanks rather than ended by a NUL,
  // so a fixed size is copied. If the record was never filled, these bytes are zeros.
  out->bytes.assign(record, record + sizeof(CK_TOKEN_INFO{}.label));
}

}  // namespace

// Each operation sets rv but only the output field it produces: aliases leaves bytes alone, and
// verify_pin touches neither bytes nor labels. An Outcome reused for another operation therefore
// still holds the earlier output.
void run_direct(const CK_FUNCTION_LIST& module, Op op, const Inputs& in, Outcome* out) {
  switch (op) {
    case Op::kPin:
      verify_pin(module, in, out);
      return;
    case Op::kDecrypt:
      decrypt(module, in, out);
      return;
    case Op::kEncrypt:
      encrypt(module, in, out);
      return;
    case Op::kAliases:
      aliases(module, in, out);
      return;
    case Op::kCertificate:
      certificate(module, in, out);
      return;
    case Op::kTokenInfo:
      token_info(module, in, out);
      return;
  }
}

}  // namespace bench
