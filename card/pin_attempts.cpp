/*
 * Reports a refused login, taking the attempts left from the session's info.
 */
#include "operation_steps.h"

void log_pin_attempts_left(const char* caller, CK_SESSION_HANDLE session) {
  CK_SESSION_INFO info{};
  if (QRV_C_GetSessionInfo(session, &info) == CKR_OK) {
    // The mask leaves 0 to 15: a field of 0x23 logs 3.
    QLOGW("%s: You have %d more card PIN attempts", caller,
          static_cast<int>(info.ulDeviceError & 0xF));
  }
}

void log_login_refused(const char* caller, CK_SESSION_HANDLE session) {
  QLOGE("%s: Error: Engine login failed, returning back!!", caller);
  log_pin_attempts_left(caller, session);
}
