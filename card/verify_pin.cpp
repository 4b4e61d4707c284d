#include "card_ops.h"

extern "C" int qorv_pkcs11_verify_pin(const char* pin, unsigned long long pin_len) {
  constexpr const char* kName = "qorv_pkcs11_verify_pin";
  QLOGD("%s: ", kName);
  if (pin == nullptr) {
    QLOGD("%s: Error: pin ptr is NULL, returning back", kName);
    return kArgumentRefused;
  }
  if (pin_len == 0) {
    QLOGD("%s: Error: pin_length is ZERO, returning back", kName);
    return kArgumentRefused;
  }
  // A failed engine_init yields the all-ones handle, which the module refuses at the login;
  // that refusal is the result, and the teardown still runs.
  const CK_SESSION_HANDLE session = engine_init();
  QLOGD("%s: Calling login", kName);
  const int result = engine_login(session, pin, pin_len);
  if (result != 0) {
    log_pin_attempts_left(kName, session);
  }
  engine_logout(session);
  engine_cleanup(session);
  QLOGD("%s...Done", kName);
  return result;
}
