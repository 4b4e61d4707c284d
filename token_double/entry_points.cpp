// The module's QRV_C_* entry points, answering from the model: the guard that journals each
// call and applies its script, then each entry point's own honest work, and after it the lies
// told on at its seam (the catalogue, lies.cpp).
#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "token_double/model.h"

using namespace tokendouble;         // NOLINT(google-build-using-namespace): the entry points
using namespace tokendouble::model;  // NOLINT(google-build-using-namespace): and their model

namespace {

// The guard of every entry point: journals the call and applies a failure script.
struct Entry {
  // Members are initialised in the order of their declaration, so the mutex is held before the
  // call is journalled and a script is taken. Moving the lock below the other members would let
  // two threads change the model at once. The mutex is recursive because crypt() already holds it
  // when it gets here.
  Entry(Fn fn, std::vector<CK_ULONG> args)
      : lock(state().mutex), call(record(fn, std::move(args))), script(take_script(fn)) {
    // A script set for this function goes first. Only without one is the chosen script looked at,
    // and it applies just when its remaining count has reached 0. The pointer then refers to this
    // object's own member, so an Entry must stay where it was built.
    if (script == nullptr) {
      chosen = chosen_script(fn);
      script = chosen.remaining == 0 ? &chosen : nullptr;
    }
    // This runs even when a script is about to fail the call.
    tell_lies(&LieEntry::before_call, fn);
  }
  Turn::Kind kind() const { return script != nullptr ? script->turn.kind : Turn::kWork; }
  bool fails() const { return kind() == Turn::kFail; }
  bool fails_after_work() const { return kind() == Turn::kFailAfterWork; }
  // Reads through the script pointer, so it may be called only after fails() or fails_after_work()
  // has said yes.
  CK_RV failure() const { return script->turn.rv; }
  // Every answer of an entry point goes through here, into the journal; work that a script
  // fails afterwards answers the script's code instead of success.
  CK_RV done(CK_RV rv) const {
    // Only success is replaced. If the work itself ended in CKR_BUFFER_TOO_SMALL, that code stands
    // even under a script that fails after the work.
    call.rv = rv == CKR_OK && fails_after_work() ? failure() : rv;
    return call.rv;
  }
  // Overwrites a count or handle that the honest work has already stored, so entry points call it
  // last, just before done().
  void answer(CK_ULONG* out) const {
    if (kind() == Turn::kAnswer && out != nullptr) {
      *out = script->turn.value;
    }
  }
  std::lock_guard<std::recursive_mutex> lock;
  Call& call;
  const Script* script;
  Script chosen{};
};

// The attributes of a template the library passed in, into the call's journal entry.
void journal_template(Call& call, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  // A null template with a non-zero count journals nothing instead of being read.
  for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
    const auto* bytes = static_cast<const CK_BYTE*>(templ[i].pValue);
    // The declared length is kept even when there is no value pointer, so a test can tell a length
    // without bytes from an empty value.
    Attr seen{templ[i].type, bytes != nullptr, templ[i].ulValueLen, {}};
    if (bytes != nullptr) {
      seen.value.assign(bytes, bytes + templ[i].ulValueLen);
    }
    call.attrs.push_back(seen);
  }
}

// What every call on a session answers before its own work: a scripted failure, a module
// that is not initialised, or a session that is not open. On CKR_OK `open` is the session.
CK_RV enter_session(const Entry& entry, CK_SESSION_HANDLE session, Session** open) {
  // The order decides which code wins: a scripted failure hides a missing C_Initialize, which in
  // turn hides a bad handle.
  if (entry.fails()) {
    return entry.failure();
  }
  if (!state().initialized) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  *open = find_session(session);
  return *open == nullptr ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
}

CK_RV crypt_init(Fn fn, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                 CK_OBJECT_HANDLE key) {
  // The journal entry is made before any check, so each field of the mechanism needs its own guard
  // against null.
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
  // ECDSA counts only for signing. C_DecryptInit with CKM_ECDSA leaves this false and ends in
  // CKR_MECHANISM_INVALID below.
  const bool ecdsa = mechanism->mechanism == CKM_ECDSA && fn == Fn::SignInit;
  if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509 && !ecdsa) {
    return entry.done(CKR_MECHANISM_INVALID);
  }
  Object* object = find_object(key);
  if (object == nullptr || object->cls != CKO_PRIVATE_KEY || !visible(*object)) {
    return entry.done(CKR_KEY_HANDLE_INVALID);
  }
  // Catches both mismatches: ECDSA with a key that is not EC, and an RSA mechanism with an EC key.
  if (ecdsa != is_ec_key(*object)) {
    return entry.done(CKR_KEY_TYPE_INCONSISTENT);
  }
  // Fn::Initialize stands for no active operation in this field, since it cannot be the start of a
  // decryption or a signature.
  if (session->operation != Fn::Initialize) {
    return entry.done(CKR_OPERATION_ACTIVE);
  }
  // The session changes only after every check has passed. A script that fails after the work
  // still leaves the operation active, although the caller sees an error.
  session->operation = fn;
  session->mechanism = mechanism->mechanism;
  session->key = key;
  // A key that needs its own login blocks the coming C_Decrypt or C_Sign until a context-specific
  // C_Login clears this.
  session->context_login_due = needs_own_login(*object);
  return entry.done(CKR_OK);
}

CK_RV crypt_call(Fn fn, Fn init, CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG in_len,
                 CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  Entry entry(fn, {handle, in_len, flag(out), out_len != nullptr ? *out_len : 0});
  // The input is copied before the output is scribbled on. The result is later computed from this
  // copy, so a caller that passes the same buffer for both still gets the right output.
  if (in != nullptr) {
    entry.call.bytes.assign(in, in + in_len);
  }
  entry.call.in = address(in);
  entry.call.out = address(out);
  // The capacity is saved first because the scribbling below covers *out_len too. The honest path
  // puts it back before comparing sizes; the refusals before that leave it scribbled.
  const CK_ULONG declared = out_len != nullptr ? *out_len : 0;
  if (out_len != nullptr) {
    scribble(out, declared);
    scribble(out_len, sizeof *out_len);
  }
  Session* session = nullptr;
  if (const CK_RV rv = enter_session(entry, handle, &session); rv != CKR_OK) {
    return entry.done(rv);
  }
  // The operation must be the one started by the matching init, so C_Sign after C_DecryptInit is
  // refused.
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
  // A null output asks for the size. The operation stays active, so the caller can come back with
  // a buffer.
  if (out == nullptr) {
    *out_len = result.size();
    return entry.done(CKR_OK);
  }
  // With 40 bytes of result and room for 10, *out_len becomes 40, nothing is copied and the
  // operation stays active for a second try.
  if (*out_len < result.size()) {
    *out_len = result.size();
    return entry.done(CKR_BUFFER_TOO_SMALL);
  }
  std::copy(result.begin(), result.end(), out);
  // Records what was really copied, apart from the length the caller is told. When a script
  // answers 600 after 40 bytes, this stays 40 and *out_len says 600.
  entry.call.written = result.size();
  *out_len = result.size();
  tell_lies(&LieEntry::crypt_output, out_len);
  // A success ends the operation here; crypt() does the same for the refusals.
  session->operation = Fn::Initialize;
  entry.answer(out_len);
  return entry.done(CKR_OK);
}

// C_Decrypt and C_Sign. As a module does, every answer but success and CKR_BUFFER_TOO_SMALL
// ends the active operation, scripted failures included: a caller that tries again must start
// it again.
CK_RV crypt(Fn fn, Fn init, CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG in_len,
            CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  // Held across both steps, so that no other thread can use or close the session between the
  // answer and the end of its operation. crypt_call() locks the same mutex again, which needs it
  // to be recursive.
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  const CK_RV rv = crypt_call(fn, init, handle, in, in_len, out, out_len);
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
    // The session is looked up again because the call may have failed for the very reason that the
    // handle is not open.
    if (Session* session = find_session(handle); session != nullptr) {
      session->operation = Fn::Initialize;
    }
  }
  return rv;
}

}  // namespace

CK_RV QRV_C_Initialize(CK_VOID_PTR init_args) {
  Entry entry(Fn::Initialize, {flag(init_args)});
  if (entry.fails()) {
    return entry.done(entry.failure());
  }
  // A second C_Initialize is refused and leaves sessions, login and the call counter as they are.
  if (state().initialized) {
    return entry.done(CKR_CRYPTOKI_ALREADY_INITIALIZED);
  }
  state().initialized = true;
  state().calls_since_initialize = 0;
  return entry.done(CKR_OK);
}

CK_RV QRV_C_Finalize(CK_VOID_PTR reserved) {
  Entry entry(Fn::Finalize, {flag(reserved)});
  if (entry.fails()) {
    return entry.done(entry.failure());
  }
  if (reserved != nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  if (!state().initialized) {
    return entry.done(CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  // Sessions marked as another user's are left out, so only what the caller itself left open
  // counts against it.
  const auto& sessions = state().sessions;
  const bool callers_session = std::any_of(sessions.begin(), sessions.end(), [](const auto& open) {
    return !open.second.another_users;
  });
  // Must come before finalise(), while sessions and login can still be seen. A login of the
  // caller's counts even when no session of its own is left.
  if (callers_session || state().login_is_callers) {
    ++state().left_to_finalize;
  }
  finalise();
  return entry.done(CKR_OK);
}

CK_RV QRV_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  Entry entry(Fn::GetFunctionList, {flag(list)});
  if (entry.fails()) {
    return entry.done(entry.failure());
  }
  // Static, so the pointer handed out stays valid after the return. Its function pointers are all
  // null; a caller can take the list but not call through it.
  static CK_FUNCTION_LIST empty_list{};
  if (list == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  *list = &empty_list;
  return entry.done(CKR_OK);
}

CK_RV QRV_C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR slot_list, CK_ULONG_PTR count) {
  Entry entry(Fn::GetSlotList, {token_present, flag(slot_list), count != nullptr ? *count : 0});
  // The caller's whole declared area is scribbled on before any check, so even a refused call may
  // change it. The size comes from *count, which must therefore be true.
  if (count != nullptr) {
    scribble(slot_list, *count * sizeof(CK_SLOT_ID));
  }
  // A failed call spoils the count as well, so a caller that uses it despite the error does not
  // find its old value there.
  if (entry.fails()) {
    scribble(count, sizeof *count);
    return entry.done(entry.failure());
  }
  if (!state().initialized) {
    return entry.done(CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  if (count == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  const auto& slots = state().token.slots;
  CK_RV rv = CKR_OK;
  // A null list is the size query: it succeeds and reports the number of slots. With two slots and
  // room for one, the list is not filled, the answer is CKR_BUFFER_TOO_SMALL and *count becomes 2.
  if (slot_list != nullptr) {
    if (*count < slots.size()) {
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::copy(slots.begin(), slots.end(), slot_list);
    }
  }
  *count = slots.size();
  tell_lies(&LieEntry::slot_list, SlotListAnswer{slot_list != nullptr, rv, count});
  // Comes after the lies, so a scripted count has the last word.
  entry.answer(count);
  return entry.done(rv);
}

CK_RV QRV_C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  Entry entry(Fn::GetTokenInfo, {slot, flag(info)});
  scribble(info, sizeof *info);
  if (entry.fails()) {
    // Lets a failing call still hand over a complete record, so that a test can see whether the
    // caller looks at the code before the data.
    if (state().token.info_written_on_failure && info != nullptr) {
      std::memcpy(info, &state().token.info, sizeof *info);
    }
    return entry.done(entry.failure());
  }
  if (!state().initialized) {
    return entry.done(CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  if (!has_slot(slot)) {
    return entry.done(CKR_SLOT_ID_INVALID);
  }
  if (info == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  std::memcpy(info, &state().token.info, sizeof *info);
  return entry.done(CKR_OK);
}

CK_RV QRV_C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                        CK_SESSION_HANDLE_PTR session) {
  Entry entry(Fn::OpenSession,
              {slot, flags, flag(application), flag(reinterpret_cast<void*>(notify)),
               session != nullptr ? *session : 0});
  scribble(session, sizeof *session);
  if (entry.fails()) {
    return entry.done(entry.failure());
  }
  if (!state().initialized) {
    return entry.done(CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  if (!has_slot(slot)) {
    return entry.done(CKR_SLOT_ID_INVALID);
  }
  if (session == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  // PKCS #11 requires this flag on every C_OpenSession.
  if ((flags & CKF_SERIAL_SESSION) == 0) {
    return entry.done(kParallelNotSupported);
  }
  // The failure after work opens nothing, yet leaves a plausible handle behind: that of a session
  // already open, or else the next number, which is not used up. done() turns the CKR_OK into the
  // script's code, so a caller that closes the handle despite the error may hit somebody's live
  // session.
  if (entry.fails_after_work()) {
    const auto& sessions = state().sessions;
    *session = sessions.empty() ? state().next_session : sessions.begin()->first;
    return entry.done(CKR_OK);
  }
  *session = state().next_session++;
  // A lie may change the handle, so the journal and the session table are filled afterwards, with
  // the value the caller was given. If that handle is already open, the new session takes the
  // place of the old one.
  tell_lies(&LieEntry::open_session, session);
  entry.call.opened = *session;
  Session opened;
  opened.slot = slot;
  opened.flags = flags;
  state().sessions[*session] = opened;
  return entry.done(CKR_OK);
}

CK_RV QRV_C_CloseSession(CK_SESSION_HANDLE session) {
  Entry entry(Fn::CloseSession, {session});
  if (entry.fails()) {
    return entry.done(entry.failure());
  }
  if (!state().initialized) {
    return entry.done(CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  if (state().sessions.erase(session) == 0) {
    return entry.done(CKR_SESSION_HANDLE_INVALID);
  }
  // Objects derived in a session go with it, while the token's own objects stay.
  drop_derived(session);
  // Closing the last session ends the login, as PKCS #11 has it. The test counts every session in
  // the table, another user's included.
  if (state().sessions.empty()) {
    log_out();
  }
  return entry.done(CKR_OK);
}

CK_RV QRV_C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  Entry entry(Fn::GetSessionInfo, {session});
  scribble(info, sizeof *info);
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (info == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  const Token& t = state().token;
  info->slotID = open->slot;
  info->state = state().logged_in ? 1 : 0;  // CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION
  info->flags = open->flags;
  // All ones in device_error means that no test set it, and the tries left are reported. Any other
  // value replaces them: 0x13 is passed on as it is, and masking it is the caller's affair.
  info->ulDeviceError =
      t.device_error != ~CK_ULONG{0} ? t.device_error : static_cast<CK_ULONG>(t.tries_left);
  return entry.done(CKR_OK);
}

namespace {

// The context-specific login of a key with a PIN of its own, on its own counter.
CK_RV own_login(Object& key, Session& open, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  // Checked before the PIN is compared, so a locked key refuses the right PIN too.
  if (key.own_tries_left <= 0) {
    return CKR_PIN_LOCKED;
  }
  if (pin == nullptr || std::string(pin, pin + pin_len) != key.own_pin) {
    --key.own_tries_left;
    // The try that uses up the counter already answers locked. From 3 tries, three wrong PINs give
    // incorrect, incorrect, locked.
    return key.own_tries_left <= 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  }
  // A right PIN restores this key's counter only; the user's tries are not touched.
  key.own_tries_left = 3;
  open.context_login_due = false;
  return CKR_OK;
}

}  // namespace

CK_RV QRV_C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                  CK_ULONG pin_len) {
  Entry entry(Fn::Login, {session, user, flag(pin), pin_len});
  // The PIN is journalled before any check, so a refused or scripted login still shows what was
  // sent.
  if (pin != nullptr) {
    entry.call.bytes.assign(pin, pin + pin_len);
  }
  entry.call.in = address(pin);
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  const bool context_specific = user == CKU_CONTEXT_SPECIFIC;
  // On a token that wants a login before a derivation, a context-specific login is accepted with
  // no operation active, because C_DeriveKey has no init call to ask for it.
  const bool for_derive = context_specific && !open->context_login_due &&
                          open->operation == Fn::Initialize &&
                          state().token.context_login_for_derive;
  if (context_specific && !open->context_login_due && !for_derive) {
    return entry.done(CKR_OPERATION_NOT_INITIALIZED);  // no operation asks for it
  }
  // A context-specific login comes on top of the user's and cannot replace it.
  if (context_specific && !state().logged_in) {
    return entry.done(CKR_USER_NOT_LOGGED_IN);
  }
  // A second ordinary login is refused before the PIN is looked at, so it costs no try. The code
  // depends on who is logged in.
  if (!context_specific && state().logged_in) {
    return entry.done(state().officer_logged_in ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN
                                                : CKR_USER_ALREADY_LOGGED_IN);
  }
  Token& t = state().token;
  Object* key = context_specific ? find_object(open->key) : nullptr;
  // A key with its own PIN leaves the path here, so wrong PINs for it do not use up the user's
  // tries. A key without one is checked against the user PIN and the user's counter below.
  if (key != nullptr && !key->own_pin.empty()) {
    return entry.done(own_login(*key, *open, pin, pin_len));
  }
  if (t.tries_left <= 0) {
    return entry.done(CKR_PIN_LOCKED);
  }
  // A null PIN counts as a wrong one and takes a try.
  if (pin == nullptr || std::string(pin, pin + pin_len) != t.pin) {
    --t.tries_left;
    return entry.done(t.tries_left <= 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT);
  }
  t.tries_left = 3;
  // The same accepted PIN has one of three effects: it permits one derivation, releases the
  // waiting decryption or signature, or logs the user in. Only the last changes the login state
  // shared by all sessions.
  if (for_derive) {
    open->derive_login_given = true;
  } else if (context_specific) {
    open->context_login_due = false;
  } else {
    state().logged_in = true;
    state().login_is_callers = true;
  }
  return entry.done(CKR_OK);
}

CK_RV QRV_C_Logout(CK_SESSION_HANDLE session) {
  Entry entry(Fn::Logout, {session});
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  // After a refused login this is the answer to the caller's C_Logout; the session itself stays
  // open and can still be closed.
  if (!state().logged_in) {
    return entry.done(CKR_USER_NOT_LOGGED_IN);
  }
  log_out();
  return entry.done(CKR_OK);
}

CK_RV QRV_C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object_handle,
                              CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Entry entry(Fn::GetAttributeValue, {session, object_handle, count});
  // The declared lengths are saved before the loop scribbles over them. The work loop needs each
  // one again to tell whether the value fits.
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
  tell_lies(&LieEntry::attributes, lies);
  // One bad attribute does not stop the others: each is answered by itself, and rv keeps the code
  // of the last that failed. A caller that asks for several may find some filled although the call
  // as a whole failed.
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& attr = templ[i];
    attr.ulValueLen = declared[i];
    Attr seen{attr.type, attr.pValue != nullptr, attr.ulValueLen, {}};
    Bytes scratch;
    const Bytes* value = attribute_of(*object, attr.type, scratch);
    // The length the module claims, which a lie can make longer than the value it holds. The
    // checks for room go by this claim.
    const CK_ULONG claimed = value == nullptr ? 0 : value->size() + lies.extra_length;
    if (value == nullptr) {
      attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (attr.pValue == nullptr) {
      // Without a buffer only the length is answered, either the claim or a length made up by a
      // lie.
      attr.ulValueLen = lies.query_claims ? lies.query_length : claimed;
    } else if (attr.ulValueLen < claimed) {
      // A buffer that is too small gets no bytes at all, and its length is set to the unavailable
      // marker instead of the size needed.
      attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      // A value that shrinks between query and fetch: of 256 bytes only 128 are copied, and the
      // length below becomes 256 - (256 - 128) = 128.
      const std::size_t written = lies.value_shrinks ? value->size() / 2 : value->size();
      std::copy(value->begin(), value->begin() + static_cast<std::ptrdiff_t>(written),
                static_cast<CK_BYTE_PTR>(attr.pValue));
      // The lie about the buffer claims two bytes more than the caller declared, while the copy
      // above stays within the value.
      attr.ulValueLen =
          lies.past_buffer ? attr.ulValueLen + 2 : claimed - (value->size() - written);
      seen.value.assign(value->begin(), value->begin() + static_cast<std::ptrdiff_t>(written));
    }
    entry.call.attrs.push_back(seen);
  }
  // A scripted length goes to the first attribute only, and an empty template has none to take it.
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
  // A session holds one search at a time; it must be ended with C_FindObjectsFinal before the next
  // can start.
  if (open->searching) {
    return entry.done(CKR_OPERATION_ACTIVE);
  }
  open->searching = true;
  open->search = Search{};
  open->search.cls = class_of(entry.call.attrs);
  auto& objects = state().token.objects;
  // The matches are fixed here. An object that appears during the search, such as a derived
  // secret, is not found by it, and C_FindObjects only walks this list.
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
  // Each call goes on where the last one stopped. Five matches fetched two at a time come as 2, 2,
  // 1 and then 0, and the 0 tells the caller that the search is at its end.
  while (*count < max_count && search.next < search.matches.size()) {
    objects[(*count)++] = search.matches[search.next++];
  }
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
  // Only the flag is cleared; the old matches stay until the next C_FindObjectsInit replaces them.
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
  if (point.size() < 2 || point[0] != 0x04) {
    return false;
  }
  // Short form, where the second byte is the length itself. An uncompressed P-256 point has 65
  // bytes, so wrapped it is 67 bytes starting 04 41, and 0x41 equals 67 - 2.
  if (point[1] < 0x80) {
    return point[1] == point.size() - 2;
  }
  // Long form with one length byte. An uncompressed P-521 point has 133 bytes, wrapped 136, and
  // the third byte is 136 - 3 = 133. Longer forms are not accepted.
  return point[1] == 0x81 && point.size() > 3 && point[2] == point.size() - 3;
}

// The new secret of a C_DeriveKey with `key` in `session`, with the template's attributes.
CK_OBJECT_HANDLE add_derived(const Object& key, CK_SESSION_HANDLE session) {
  Object secret;
  secret.cls = CKO_SECRET_KEY;
  // A test can give the base key the secret it should yield; without one the secret is 32 bytes of
  // 0xEC. The peer's public point plays no part in it.
  const auto it = key.attributes.find(kDerivedValue);
  secret.value = it != key.attributes.end() ? it->second : Bytes(32, 0xEC);
  // The owning session marks the object as derived: C_DestroyObject accepts only objects that have
  // one.
  secret.session = session;
  // The base key may live in this same container, and growing it can move its elements, so
  // everything needed from the key is read before this line.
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
  // The parameter is read as an ECDH structure only when its length matches exactly. Otherwise
  // params stays null, and an ECDH derivation ends in CKR_MECHANISM_PARAM_INVALID.
  const auto* params =
      mechanism != nullptr && mechanism->ulParameterLen == sizeof(CK_ECDH1_DERIVE_PARAMS)
          ? static_cast<const CK_ECDH1_DERIVE_PARAMS*>(mechanism->pParameter)
          : nullptr;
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
  // A token that wants the point DER-wrapped refuses a raw one. Without that setting the form of
  // the point is not checked.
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
  // The exchange reads and clears the permission in one step, so one context-specific login serves
  // one derivation. It is reached only when the token and the key ask for such a login; other
  // derivations leave the permission alone.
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
  // Session 0 means the object belongs to the token. A second destruction of the same object is
  // refused like an unknown handle.
  if (found == nullptr || found->destroyed || found->session == 0) {
    return entry.done(CKR_OBJECT_HANDLE_INVALID);  // the token's own objects stay
  }
  // Marked instead of erased, because handles are made from positions in the list: removing an
  // element would shift every later object to another handle.
  found->destroyed = true;
  return entry.done(CKR_OK);
}
