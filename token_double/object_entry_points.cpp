// The module's entry points for objects, searches, the private key's operations and derived
// secrets, answering from the model: each one's honest work after the guard (entry.h), and
// after it the lies told on at its seam (the catalogue, lies.cpp).
#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "token_double/entry.h"

using namespace tokendouble;         // NOLINT(google-build-using-namespace): the entry points
using namespace tokendouble::model;  // NOLINT(google-build-using-namespace): and their model

namespace {

// The attributes of a template the library passed in, into the call's journal entry.
void journal_template(Call& call, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  // A null template journals nothing, whatever its count, and an attribute with a null value keeps
  // its claimed length but gets no bytes, so nothing is read through a null pointer.
  for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
    const auto* bytes = static_cast<const CK_BYTE*>(templ[i].pValue);
    Attr seen{templ[i].type, bytes != nullptr, templ[i].ulValueLen, {}};
    if (bytes != nullptr) {
      seen.value.assign(bytes, bytes + templ[i].ulValueLen);
    }
    call.attrs.push_back(seen);
  }
}

// The start shared by C_DecryptInit and C_SignInit. The checks go from session to mechanism to key
// to active operation, and the first that fails decides the code. Only the assignments at the end
// store the operation, so a refused start leaves an operation that was already active as it was.
CK_RV crypt_init(Fn fn, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                 CK_OBJECT_HANDLE key) {
  Entry entry(fn, {handle, mechanism != nullptr ? mechanism->mechanism : 0,
                   mechanism != nullptr ? flag(mechanism->pParameter) : 0,
                   mechanism != nullptr ? mechanism->ulParameterLen : 0, key});
  Session* session = nullptr;
  if (const CK_RV rv = enter_session(entry, handle, &session); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (mechanism == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  // CKM_ECDSA counts only for signing; given to C_DecryptInit it leaves `ecdsa` false and falls
  // through to CKR_MECHANISM_INVALID.
  const bool ecdsa = mechanism->mechanism == CKM_ECDSA && fn == Fn::SignInit;
  if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509 && !ecdsa) {
    return entry.done(CKR_MECHANISM_INVALID);
  }
  Object* object = find_object(key);
  // A key that exists but is not visible gets the same code as an unknown handle, so the caller
  // can't tell the two apart.
  if (object == nullptr || object->cls != CKO_PRIVATE_KEY || !visible(*object)) {
    return entry.done(CKR_KEY_HANDLE_INVALID);
  }
  // The comparison refuses both mismatches: CKM_ECDSA with a key that is not EC, and an RSA
  // mechanism with one that is.
  if (ecdsa != is_ec_key(*object)) {
    return entry.done(CKR_KEY_TYPE_INCONSISTENT);
  }
  // Fn::Initialize stands for "no operation active". One session holds one operation, so a started
  // decryption also blocks C_SignInit.
  if (session->operation != Fn::Initialize) {
    return entry.done(CKR_OPERATION_ACTIVE);
  }
  session->operation = fn;
  session->mechanism = mechanism->mechanism;
  session->key = key;
  // A key that needs its own login still starts successfully. The refusal comes in crypt_call,
  // unless a context-specific C_Login clears the flag in between.
  session->context_login_due = needs_own_login(*object);
  return entry.done(CKR_OK);
}

CK_RV crypt_call(Fn fn, Fn init, CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG in_len,
                 CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  Entry entry(fn, {handle, in_len, flag(out), out_len != nullptr ? *out_len : 0});
  if (in != nullptr) {
    // The input is copied before anything is written to `out`, and the result is computed from
    // this copy, so a caller may pass the same buffer as input and output.
    entry.call.bytes.assign(in, in + in_len);
  }
  entry.call.in = address(in);
  entry.call.out = address(out);
  // scribble can overwrite *out_len, so the caller's size is kept here and put back once the
  // checks have passed. A call refused before that can leave garbage in both the buffer and the
  // length.
  const CK_ULONG declared = out_len != nullptr ? *out_len : 0;
  if (out_len != nullptr) {
    scribble(out, declared);
    scribble(out_len, sizeof *out_len);
  }
  Session* session = nullptr;
  if (const CK_RV rv = enter_session(entry, handle, &session); rv != CKR_OK) {
    return entry.done(rv);
  }
  // `init` is the start that belongs to `fn`: a C_Sign after a C_DecryptInit is refused here, and
  // crypt then ends the decryption too.
  if (session->operation != init) {
    return entry.done(CKR_OPERATION_NOT_INITIALIZED);
  }
  if (in == nullptr || out_len == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  if (session->context_login_due) {
    session->operation = Fn::Initialize;  // the refusal ends the operation
    return entry.done(CKR_USER_NOT_LOGGED_IN);
  }
  *out_len = declared;
  const Bytes result = key_output(fn, *find_object(session->key), entry.call.bytes);
  // A query for the length leaves the operation active, as does a buffer that is too small. With a
  // result of 256 bytes, a null `out` yields 256 and CKR_OK, a buffer of 100 yields 256 and
  // CKR_BUFFER_TOO_SMALL, and the caller can then repeat the call without a new start.
  if (out == nullptr) {
    *out_len = result.size();
    return entry.done(CKR_OK);
  }
  if (*out_len < result.size()) {
    *out_len = result.size();
    return entry.done(CKR_BUFFER_TOO_SMALL);
  }
  std::copy(result.begin(), result.end(), out);
  entry.call.written = result.size();
  *out_len = result.size();
  // The lies come after the honest length is stored and can change it through the pointer, while
  // the journal's `written` keeps the number of bytes really copied.
  tell_lies(&LieEntry::crypt_output, out_len);
  session->operation = Fn::Initialize;
  entry.answer(out_len);
  return entry.done(CKR_OK);
}

// C_Decrypt and C_Sign. As a module does, every answer but success and CKR_BUFFER_TOO_SMALL
// ends the active operation, scripted failures included: a caller that tries again must start
// it again.
CK_RV crypt(Fn fn, Fn init, CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG in_len,
            CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  // The lock covers both the call and the cleanup after it, so another thread that takes the mutex
  // can't see a failed call whose operation is still active.
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  const CK_RV rv = crypt_call(fn, init, handle, in, in_len, out, out_len);
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
    // The session is looked up afresh because the handle may name none, for instance when that is
    // why the call failed.
    if (Session* session = find_session(handle); session != nullptr) {
      session->operation = Fn::Initialize;
    }
  }
  return rv;
}

}  // namespace

CK_RV QRV_C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object_handle,
                              CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Entry entry(Fn::GetAttributeValue, {session, object_handle, count});
  // The caller's lengths are saved before scribble can overwrite them, and the loop below restores
  // each one before using it. This happens ahead of the session check, so a refused call can leave
  // garbage in the values and the lengths.
  std::vector<CK_ULONG> declared;
  for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
    declared.push_back(templ[i].ulValueLen);
    scribble(templ[i].pValue, templ[i].ulValueLen);
    scribble(&templ[i].ulValueLen, sizeof templ[i].ulValueLen);
  }
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  Object* object = find_object(object_handle);
  if (object == nullptr || !visible(*object)) {
    return entry.done(CKR_OBJECT_HANDLE_INVALID);
  }
  if (templ == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  CK_RV rv = CKR_OK;
  AttributeLies lies;
  // The lies are gathered once, before the loop, so they apply alike to each attribute of the
  // template.
  tell_lies(&LieEntry::attributes, lies);
  // A failing attribute doesn't stop the loop: the others are still answered, and the last failure
  // decides the code. An unknown type followed by a short buffer gives CKR_BUFFER_TOO_SMALL; in
  // the reverse order the code is CKR_ATTRIBUTE_TYPE_INVALID.
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& attr = templ[i];
    attr.ulValueLen = declared[i];
    Attr seen{attr.type, attr.pValue != nullptr, attr.ulValueLen, {}};
    Bytes scratch;
    const Bytes* value = attribute_of(*object, attr.type, scratch);
    // With a value of 10 bytes and an extra_length of 4, `claimed` is 14: a query answers 14, a
    // buffer of 12 is too small, and a buffer of 14 receives 10 bytes with a length of 14.
    const CK_ULONG claimed = value == nullptr ? 0 : value->size() + lies.extra_length;
    if (value == nullptr) {
      attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (attr.pValue == nullptr) {
      attr.ulValueLen = lies.query_claims ? lies.query_length : claimed;
    } else if (attr.ulValueLen < claimed) {
      attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      // Only the reported length lies; the copy never exceeds the value's own size. A value of 10
      // bytes that shrinks is written as 5 with length 10 - 5 = 5. past_buffer takes precedence
      // over that length: a buffer of 20 reports 22.
      const std::size_t written = lies.value_shrinks ? value->size() / 2 : value->size();
      std::copy(value->begin(), value->begin() + static_cast<std::ptrdiff_t>(written),
                static_cast<CK_BYTE_PTR>(attr.pValue));
      attr.ulValueLen =
          lies.past_buffer ? attr.ulValueLen + 2 : claimed - (value->size() - written);
      seen.value.assign(value->begin(), value->begin() + static_cast<std::ptrdiff_t>(written));
    }
    entry.call.attrs.push_back(seen);
  }
  // An empty template has no first length to hand over, so it skips this step and succeeds.
  if (count > 0) {
    entry.answer(&templ[0].ulValueLen);
  }
  return entry.done(rv);
}

CK_RV QRV_C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Entry entry(Fn::FindObjectsInit, {session, count});
  journal_template(entry.call, templ, count);
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (open->searching) {
    return entry.done(CKR_OPERATION_ACTIVE);
  }
  open->searching = true;
  // A fresh Search puts `next` back to 0 and drops the matches of the session's previous search.
  open->search = Search{};
  open->search.cls = class_of(entry.call.attrs);
  auto& objects = state().token.objects;
  // The matches are fixed here as a list of handles, so an object added after this call doesn't
  // turn up in later batches. The filter reads the journalled copy of the template, not the
  // caller's memory.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (visible(objects[i]) && matches(objects[i], entry.call.attrs)) {
      open->search.matches.push_back(handle_of(i));
    }
  }
  return entry.done(CKR_OK);
}

CK_RV QRV_C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max_count,
                        CK_ULONG_PTR count) {
  Entry entry(Fn::FindObjects, {session, flag(objects), max_count});
  scribble(objects, max_count * sizeof(CK_OBJECT_HANDLE));
  scribble(count, sizeof *count);
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (!open->searching) {
    return entry.done(CKR_OPERATION_NOT_INITIALIZED);
  }
  if (objects == nullptr || count == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  Search& search = open->search;
  *count = 0;
  // `next` lives in the session, so each call goes on where the last one stopped: 5 matches read
  // with a max_count of 2 come as 2, 2, 1 and then 0. An exhausted search still answers CKR_OK and
  // stays open until C_FindObjectsFinal.
  while (*count < max_count && search.next < search.matches.size()) {
    objects[(*count)++] = search.matches[search.next++];
  }
  // The lies receive the search by reference, so one can alter what later batches return as well
  // as this one.
  tell_lies(&LieEntry::search, SearchAnswer{search, objects, max_count, count});
  entry.answer(count);
  return entry.done(CKR_OK);
}

CK_RV QRV_C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  Entry entry(Fn::FindObjectsFinal, {session});
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (!open->searching) {
    return entry.done(CKR_OPERATION_NOT_INITIALIZED);
  }
  open->searching = false;
  return entry.done(CKR_OK);
}

CK_RV QRV_C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                        CK_OBJECT_HANDLE key) {
  return crypt_init(Fn::DecryptInit, session, mechanism, key);
}

CK_RV QRV_C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                    CK_ULONG_PTR out_len) {
  return crypt(Fn::Decrypt, Fn::DecryptInit, session, in, in_len, out, out_len);
}

CK_RV QRV_C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return crypt_init(Fn::SignInit, session, mechanism, key);
}

CK_RV QRV_C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                 CK_ULONG_PTR out_len) {
  return crypt(Fn::Sign, Fn::SignInit, session, in, in_len, out, out_len);
}

namespace {

// Whether `point` is the DER OCTET STRING of a point: its tag, a length that covers the rest.
bool der_wrapped(const Bytes& point) {
  // The tag alone proves nothing, since a raw uncompressed point also starts with 0x04; the length
  // has to fit as well. A wrapped point of 65 bytes is 67 long, with 0x41 (65) as its second byte.
  if (point.size() < 2 || point[0] != 0x04) {
    return false;
  }
  if (point[1] < 0x80) {
    return point[1] == point.size() - 2;
  }
  // The long form with one length byte: a point of 133 bytes is wrapped as 04 81 85 and is 136
  // long, and 136 - 3 is 0x85. Longer length forms are refused.
  return point[1] == 0x81 && point.size() > 3 && point[2] == point.size() - 3;
}

// The new secret of a C_DeriveKey with `key` in `session`, with the template's attributes.
CK_OBJECT_HANDLE add_derived(const Object& key, CK_SESSION_HANDLE session) {
  Object secret;
  secret.cls = CKO_SECRET_KEY;
  // The key may carry the secret to hand out under kDerivedValue; without it the secret is 32
  // bytes of 0xEC. `key` can refer into the list that push_back grows, so it is read first.
  const auto it = key.attributes.find(kDerivedValue);
  secret.value = it != key.attributes.end() ? it->second : Bytes(32, 0xEC);
  // The session marks the secret as derived: C_DestroyObject accepts only objects whose session is
  // not 0.
  secret.session = session;
  state().token.objects.push_back(secret);
  return handle_of(state().token.objects.size() - 1);
}

}  // namespace

CK_RV QRV_C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR key) {
  Entry entry(Fn::DeriveKey,
              {session, mechanism != nullptr ? mechanism->mechanism : 0,
               mechanism != nullptr ? flag(mechanism->pParameter) : 0,
               mechanism != nullptr ? mechanism->ulParameterLen : 0, base_key, count});
  journal_template(entry.call, templ, count);
  // The parameter is read as CK_ECDH1_DERIVE_PARAMS only when its length is exactly that
  // structure's size; otherwise `params` is null and the call later ends in
  // CKR_MECHANISM_PARAM_INVALID.
  const auto* params =
      mechanism != nullptr && mechanism->ulParameterLen == sizeof(CK_ECDH1_DERIVE_PARAMS)
          ? static_cast<const CK_ECDH1_DERIVE_PARAMS*>(mechanism->pParameter)
          : nullptr;
  // The public point is journalled before the checks, so a refused derivation records it too.
  if (params != nullptr && params->pPublicData != nullptr) {
    entry.call.bytes.assign(params->pPublicData, params->pPublicData + params->ulPublicDataLen);
  }
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (mechanism == nullptr || key == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  if (mechanism->mechanism != CKM_ECDH1_DERIVE) {
    return entry.done(CKR_MECHANISM_INVALID);
  }
  if (params == nullptr || params->kdf != CKD_NULL || params->pPublicData == nullptr ||
      (state().token.derive_wants_der_point && !der_wrapped(entry.call.bytes))) {
    return entry.done(CKR_MECHANISM_PARAM_INVALID);
  }
  const Object* base = find_object(base_key);
  if (base == nullptr || base->cls != CKO_PRIVATE_KEY || !visible(*base)) {
    return entry.done(CKR_KEY_HANDLE_INVALID);
  }
  if (!is_ec_key(*base)) {
    return entry.done(CKR_KEY_TYPE_INCONSISTENT);
  }
  // The exchange uses the login up: one context-specific login serves one derivation. It comes
  // last in the condition, so a token or key that needs no such login leaves the flag alone, as
  // does a call refused by an earlier check.
  if (state().token.context_login_for_derive && needs_own_login(*base) &&
      !std::exchange(open->derive_login_given, false)) {
    return entry.done(CKR_USER_NOT_LOGGED_IN);
  }
  *key = add_derived(*base, session);
  entry.answer(key);
  return entry.done(CKR_OK);
}

CK_RV QRV_C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  Entry entry(Fn::DestroyObject, {session, object});
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  Object* found = find_object(object);
  if (found == nullptr || found->destroyed || found->session == 0) {
    return entry.done(CKR_OBJECT_HANDLE_INVALID);  // the token's own objects stay
  }
  // The object is marked, not erased, because handles are made from positions in the list and a
  // removal would shift those behind it.
  found->destroyed = true;
  return entry.done(CKR_OK);
}
