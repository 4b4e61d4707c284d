#include "engine.h"

CardSession CardSession::open(SessionEnd end, const char* caller) {
  ModuleStart start = ModuleStart::kRefused;
  const CK_SESSION_HANDLE session = engine_open(&start);
  return CardSession(end, caller, kNoHandle, session, start);
}

CardSession CardSession::slot_only(const char* caller) {
  ModuleStart start = ModuleStart::kRefused;
  const CK_SLOT_ID slot = engine_find_slot(caller, &start);
  return CardSession(SessionEnd::kFinish, caller, slot, kNoHandle, start);
}

int CardSession::login(const char* pin, CK_ULONG pin_len) {
  const int result = engine_login(session_, pin, pin_len);
  const bool found = result == low32(CKR_USER_ALREADY_LOGGED_IN) ||
                     result == low32(CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  login_ = found ? Login::kFoundLoggedIn : Login::kTried;
  return result;
}

bool CardSession::opened_or_finish() {
  if (session_ != kNoHandle) {
    return true;
  }
  QLOGD("%s: Session is null", caller_);
  ended_ = true;
  if (start_ != ModuleStart::kFoundInitialized) {
    engine_finish();
  }
  return false;
}

void CardSession::close_before_end() {
  (void)engine_close_session(session_);
}

void CardSession::end() {
  if (ended_) {
    return;
  }
  ended_ = true;
  const bool finalizes = start_ != ModuleStart::kFoundInitialized;
  switch (end_) {
    case SessionEnd::kLogoutAndCleanup:
      if (login_ == Login::kTried) {
        engine_logout(session_);
      }
      if (finalizes) {
        engine_cleanup(session_);
      } else {
        engine_close(session_);
      }
      break;
    case SessionEnd::kCloseAndFinish:
      QLOGD("%s: C_CloseSession called", caller_);
      (void)engine_close_and_report(session_);
      if (finalizes) {
        engine_finish();
      }
      break;
    case SessionEnd::kFinish:
      // A module that refused to be initialised is left as it is.
      if (start_ == ModuleStart::kInitializedHere) {
        engine_finish();
      }
      break;
  }
}
