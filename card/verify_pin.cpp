#include "operation_steps.h"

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
  CardSession session = CardSession::open(SessionEnd::kLogoutAndCleanup, kName);
  QLOGD("%s: Calling login", kName);
  const int result = session.login(pin, pin_len);
  if (result != 0) {
    log_login_refusal(kName, session.handle(), result);
  }
  session.end();
  QLOGD("%s...Done", kName);
  return result;
}
