// The card operations: each one stands alone, drives the token module through the session
// engine, and returns a result code (0 success, 1 argument refused, else the module's code),
// a record or a list owned by the caller from then on.
#ifndef QORV_CARD_CARD_OPS_H
#define QORV_CARD_CARD_OPS_H

#include "engine/engine.h"

extern "C" {

// The result code of an argument refused before the module is touched.
constexpr int kArgumentRefused = 1;

QORV_EXPORT int qorv_pkcs11_verify_pin(const char* pin, unsigned long long pin_len);

}  // extern "C"

// Internal helpers shared by the operations.

// Logs the PIN attempts left, which the module keeps in the low four bits of the session's
// device-error field; writes nothing when the session record cannot be read.
void log_pin_attempts_left(const char* caller, CK_SESSION_HANDLE session);

#endif  // QORV_CARD_CARD_OPS_H
