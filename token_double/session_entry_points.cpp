// The module's entry points for its slots, tokens, sessions and logins, answering from the
// model: each one's honest work after the guard (entry.h), and after it the lies told on at its
// seam (the catalogue, lies.cpp).
#include <algorithm>
#include <cstring>
#include <string>

#include "token_double/entry.h"

using namespace tokendouble;         // NOLINT(google-build-using-namespace): the entry points
using namespace tokendouble::model;  // NOLINT(google-build-using-namespace): and their model

CK_RV QRV_C_Initialize(CK_VOID_PTR init_args) {
  Entry entry(Fn::Initialize, {flag(init_args)});
  if (entry.fails()) {
    return entry.done(entry.failure());
  }
  // A repeated call is refused before the assignments below, so it doesn't restart
  // calls_since_initialize.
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
  const auto& sessions = state().sessions;
  // Sessions that a lie opened for another user don't count as the caller's. If only such sessions
  // are open and the login came from a lie too, left_to_finalize stays as it is.
  const bool callers_session = std::any_of(sessions.begin(), sessions.end(), [](const auto& open) {
    return !open.second.another_users;
  });
  if (callers_session || state().login_is_callers) {
    ++state().left_to_finalize;
  }
  // This wipes the sessions and logins, so the check for what the caller left open has to come
  // before it.
  finalise();
  return entry.done(CKR_OK);
}

CK_RV QRV_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  Entry entry(Fn::GetFunctionList, {flag(list)});
  if (entry.fails()) {
    return entry.done(entry.failure());
  }
  // The list is static, so the pointer handed out stays valid after the return. It is zeroed, so
  // its function pointers are null. This call doesn't ask whether the module is initialised.
  static CK_FUNCTION_LIST empty_list{};
  if (list == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  *list = &empty_list;
  return entry.done(CKR_OK);
}

CK_RV QRV_C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR slot_list, CK_ULONG_PTR count) {
  Entry entry(Fn::GetSlotList, {token_present, flag(slot_list), count != nullptr ? *count : 0});
  // *count is still the caller's input here, so only the list is scribbled on; the count itself is
  // overwritten only on the failure path, where it is no longer needed.
  if (count != nullptr) {
    scribble(slot_list, *count * sizeof(CK_SLOT_ID));
  }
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
  // With 3 slots and room for 2, nothing is copied, the code is CKR_BUFFER_TOO_SMALL and the count
  // becomes 3. A null list gets the same count with CKR_OK.
  if (slot_list != nullptr) {
    if (*count < slots.size()) {
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::copy(slots.begin(), slots.end(), slot_list);
    }
  }
  *count = slots.size();
  // The answer carries a copy of the code, so a lie can change the count through its pointer but
  // not the `rv` returned below.
  tell_lies(&LieEntry::slot_list, SlotListAnswer{slot_list != nullptr, rv, count});
  entry.answer(count);
  return entry.done(rv);
}

CK_RV QRV_C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  Entry entry(Fn::GetTokenInfo, {slot, flag(info)});
  scribble(info, sizeof *info);
  if (entry.fails()) {
    // With info_written_on_failure set, a failing call still leaves the token's real information,
    // written over any garbage from scribble.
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
  // The handle variable's old content is journalled before scribble can overwrite it.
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
  if ((flags & CKF_SERIAL_SESSION) == 0) {
    return entry.done(kParallelNotSupported);
  }
  // No session is opened on this path. The caller gets the lowest open handle, since the map is
  // sorted by handle: with 0x1001 and 0x1002 open, that is 0x1001. With none open, it gets the
  // next number, which is not used up.
  if (entry.fails_after_work()) {
    const auto& sessions = state().sessions;
    *session = sessions.empty() ? state().next_session : sessions.begin()->first;
    return entry.done(CKR_OK);
  }
  *session = state().next_session++;
  // A lie may replace the handle, so it runs before the session is stored, and the session is
  // filed under the handle the caller really receives. If that handle is already open, the new
  // session takes the place of the old one.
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
  drop_derived(session);
  // Closing the last session ends the login. The map also holds the sessions of another user, so
  // one of those keeps the login alive after the caller has closed its own.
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
  // All ones in device_error means that none was set, and the field then shows the remaining PIN
  // tries instead: 3 after a good login, 2 after one wrong PIN.
  info->ulDeviceError =
      t.device_error != ~CK_ULONG{0} ? t.device_error : static_cast<CK_ULONG>(t.tries_left);
  return entry.done(CKR_OK);
}

namespace {

// The context-specific login of a key with a PIN of its own, on its own counter.
CK_RV own_login(Object& key, Session& open, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  if (key.own_tries_left <= 0) {
    return CKR_PIN_LOCKED;
  }
  // A null PIN costs a try like a wrong one. The try that brings the counter from 1 to 0 already
  // answers CKR_PIN_LOCKED, not CKR_PIN_INCORRECT.
  if (pin == nullptr || std::string(pin, pin + pin_len) != key.own_pin) {
    --key.own_tries_left;
    return key.own_tries_left <= 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  }
  // Success restores this key's tries and clears the login due in this session; the token's own
  // counter and login are not touched.
  key.own_tries_left = 3;
  open.context_login_due = false;
  return CKR_OK;
}

}  // namespace

CK_RV QRV_C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                  CK_ULONG pin_len) {
  Entry entry(Fn::Login, {session, user, flag(pin), pin_len});
  if (pin != nullptr) {
    entry.call.bytes.assign(pin, pin + pin_len);
  }
  entry.call.in = address(pin);
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  const bool context_specific = user == CKU_CONTEXT_SPECIFIC;
  // C_DeriveKey has no start call that could set context_login_due, so its login is accepted in
  // advance: no operation may be active, and the token must ask for such logins. A login that is
  // already due takes precedence.
  const bool for_derive = context_specific && !open->context_login_due &&
                          open->operation == Fn::Initialize &&
                          state().token.context_login_for_derive;
  if (context_specific && !open->context_login_due && !for_derive) {
    return entry.done(CKR_OPERATION_NOT_INITIALIZED);  // no operation asks for it
  }
  // A context-specific login comes on top of an ordinary one and needs it first, while an ordinary
  // login is refused when one exists.
  if (context_specific && !state().logged_in) {
    return entry.done(CKR_USER_NOT_LOGGED_IN);
  }
  if (!context_specific && state().logged_in) {
    return entry.done(state().officer_logged_in ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN
                                                : CKR_USER_ALREADY_LOGGED_IN);
  }
  Token& t = state().token;
  // An ordinary login leaves `key` null and goes on to the token's PIN. So does a context-specific
  // one whose key has no PIN of its own, and its wrong tries then count against the token.
  Object* key = context_specific ? find_object(open->key) : nullptr;
  if (key != nullptr && !key->own_pin.empty()) {
    return entry.done(own_login(*key, *open, pin, pin_len));
  }
  if (t.tries_left <= 0) {
    return entry.done(CKR_PIN_LOCKED);
  }
  if (pin == nullptr || std::string(pin, pin + pin_len) != t.pin) {
    --t.tries_left;
    return entry.done(t.tries_left <= 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT);
  }
  // A correct PIN restores the tries for each kind of login, but only the ordinary kind sets
  // logged_in. The other two affect just this session: one prepares a derivation, the other
  // releases the active operation.
  t.tries_left = 3;
  if (for_derive) {
    open->derive_login_given = true;
  } else if (context_specific) {
    open->context_login_due = false;
  } else {
    state().logged_in = true;
    // C_Finalize reads this to tell a login the caller left behind from one that a lie made.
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
  // The login is one flag for the whole module, so logging out through one session ends it for the
  // others too.
  if (!state().logged_in) {
    return entry.done(CKR_USER_NOT_LOGGED_IN);
  }
  log_out();
  return entry.done(CKR_OK);
}
