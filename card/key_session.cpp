/*
 * Carries a private-key operation from its argument tests through login and key lookup to the
 * logout and cleanup that end it.
 */
#include "card_ops.h"

bool first_refused_argument(const char* caller, std::initializer_list<ArgumentCheck> checks) {
  for (const ArgumentCheck& check : checks) {
    // The conditions were all evaluated before the call, so none may rely on an earlier one having
    // passed.
    if (check.refused) {
      QLOGD("%s: Error: %s, returning back", caller, check.what);
      return true;
    }
  }
  return false;
}

KeyLookup login_and_find_key(const char* caller, CK_SESSION_HANDLE session, const char* alias,
                             const char* pin, CK_ULONG pin_len) {
  QLOGD("%s: Calling login", caller);
  const int login = engine_login(session, pin, pin_len);
  if (login != 0) {
    QLOGE("%s: Error: Engine login failed, returning back!!", caller);
    log_pin_attempts_left(caller, session);
    return {false, CK_INVALID_HANDLE, login};
  }
  const CK_OBJECT_HANDLE key = read_private_key_from_card(session, alias);
  QLOGD("After read private key");
  if (key == CK_INVALID_HANDLE) {
    // No key is a failure: the module's code for a key handle that names no key.
    QLOGD("%s: Error: Private key returned is null", caller);
    // logged_in stays true, which tells a failed lookup from a refused login.
    return {true, key, static_cast<int>(CKR_KEY_HANDLE_INVALID)};
  }
  return {true, key, 0};
}

void SessionTeardown::end() {
  if (ended_) {
    return;
  }
  // Set before the calls, so a repeated end() makes no second logout.
  ended_ = true;
  engine_logout(session_);
  engine_cleanup(session_);
}
