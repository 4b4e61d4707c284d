#include "operation_steps.h"

bool refusal_of_the_pin(CK_RV rv) {
  switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
    case CKR_PIN_EXPIRED:
    case CKR_PIN_LOCKED:
      return true;
    default:
      return false;
  }
}

void log_login_refusal(const char* caller, CK_SESSION_HANDLE session, int result) {
  // Read after every refusal, so that the module sees the same calls whatever its code.
  CK_SESSION_INFO info{};
  const CK_RV read = QRV_C_GetSessionInfo(session, &info);
  if (!refusal_of_the_pin(static_cast<CK_RV>(static_cast<unsigned>(result)))) {
    QLOGE("%s: Error: login refused, not for the PIN: 0x%08x", caller,
          static_cast<unsigned>(result));
  } else if (read == CKR_OK) {
    QLOGW("%s: You have %d more card PIN attempts", caller,
          static_cast<int>(info.ulDeviceError & 0xF));
  }
}

void log_login_refused(const char* caller, CK_SESSION_HANDLE session, int result) {
  QLOGE("%s: Error: Engine login failed, returning back!!", caller);
  log_login_refusal(caller, session, result);
}
