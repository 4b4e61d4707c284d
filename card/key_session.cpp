#include "card_ops.h"

bool first_refused_argument(const char* caller, std::initializer_list<ArgumentCheck> checks) {
  for (const ArgumentCheck& check : checks) {
    if (check.refused) {
      QLOGD("%s: Error: %s, returning back", caller, check.what);
      return true;
    }
  }
  return false;
}

int login_for_private_key(const char* caller, CK_SESSION_HANDLE session, const char* pin,
                          CK_ULONG pin_len) {
  QLOGD("%s: Calling login", caller);
  const int result = engine_login(session, pin, pin_len);
  if (result != 0) {
    QLOGE("%s: Error: Engine login failed, returning back!!", caller);
    log_pin_attempts_left(caller, session);
  }
  return result;
}

void SessionTeardown::end() {
  if (ended_) {
    return;
  }
  ended_ = true;
  engine_logout(session_);
  engine_cleanup(session_);
}
