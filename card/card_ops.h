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

// Token information: the record of the first slot that holds a token, read without a session
// or PIN and dumped to the debug log. A record that could not be read comes back all zero.
QORV_EXPORT CK_TOKEN_INFO qorv_pkcs11_get_token_info();
// Writes the four text fields byte by byte (as characters, then as values) and the eleven
// numbers (low 32 bits, signed) to the debug log: 203 lines.
QORV_EXPORT void print_token_info(CK_TOKEN_INFO* info);

}  // extern "C"

// Internal helpers shared by the operations.

// Logs the PIN attempts left, which the module keeps in the low four bits of the session's
// device-error field; writes nothing when the session record cannot be read.
void log_pin_attempts_left(const char* caller, CK_SESSION_HANDLE session);

#endif  // QORV_CARD_CARD_OPS_H
