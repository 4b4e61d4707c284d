// The steps the card operations share: their argument tests, the login, the lookup of the
// private key, the key's own login, the lines of a refused PIN. jni/ does not see them.
#ifndef QORV_CARD_OPERATION_STEPS_H
#define QORV_CARD_OPERATION_STEPS_H

#include <initializer_list>

#include "card_ops.h"
#include "engine/engine.h"

// Whether a refused login's `rv` is about the PIN itself (wrong, invalid, of a length out of
// range, expired, locked): only then do the tries the card keeps for the PIN say something
// about that login.
bool refusal_of_the_pin(CK_RV rv);

// What a login refused with `result` (its 32-bit code) says. For a refusal of the PIN (wrong,
// invalid, of a length out of range, expired, locked): the PIN attempts left, which the module
// keeps in the low four bits of the session's device-error field, or nothing when the session
// record cannot be read. For any other refusal: an error line with its code.
void log_login_refusal(const char* caller, CK_SESSION_HANDLE session, int result);
// The lines of a private-key operation whose login the card refused, the user's or the key's
// own: the error line, then what the refusal says (log_login_refusal).
void log_login_refused(const char* caller, CK_SESSION_HANDLE session, int result);

// The handle of the private key labelled `label` in a session with the user logged in, or 0
// (also for a null or empty label).
CK_OBJECT_HANDLE read_private_key_from_card(CK_SESSION_HANDLE session, const char* label);

// What the card says `key` may do: the kKey* usage bits of CKA_SIGN, CKA_DECRYPT and
// CKA_ALWAYS_AUTHENTICATE, with the unknown bit of each attribute the module gave no answer for.
unsigned read_usage(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);

// One argument test of an operation: when `refused`, the line "<caller>: Error: <what>,
// returning back" is written.
struct ArgumentCheck {
  bool refused;
  const char* what;
};
// Runs the tests in order and writes the line of the first refused one; true if one was.
bool first_refused_argument(const char* caller, std::initializer_list<ArgumentCheck> checks);

// The last argument test of the private-key operations: the output length must be writable.
// Inline, so that static analysis sees the pointer tested.
inline bool output_length_missing(const char* caller, const unsigned int* out_len) {
  if (out_len == nullptr) {
    QLOGD("%s: Error: output length ptr is NULL, returning back", caller);
    return true;
  }
  return false;
}

// The login with the user's PIN in an open session, under the caller's name, lending the
// guard the key's own PIN (the user's when `pins.key` is null) for the key's login of this
// call: after a refusal the error line and the attempts left. Returns the login's code.
int login_or_report(const char* caller, CardSession& card, const OperationPins& pins);

// The opening of a private-key operation in an open session: the login with the PINs, then the
// lookup of the key labelled `alias`.
struct KeyLookup {
  bool logged_in;
  CK_OBJECT_HANDLE key;  // 0 when none was found
  int result;            // the login's refusal, CKR_KEY_HANDLE_INVALID when there is no key, else 0
};
// Writes the lines of both steps: after a refused login the error line and the attempts left,
// after a failed lookup the line that the key is null.
KeyLookup login_and_find_key(const char* caller, CardSession& card, const char* alias,
                             const OperationPins& pins);

// A private-key operation whose first try gave `rv`, made once more by `again` (which returns
// its code) when its key needs a login of its own and got it (CardSession::key_login). Returns
// the step and the code that decide: the operation's code for kNotAsked and kLoggedIn, else the
// code of the refused Init or login, after which the caller makes no more lines of its own; a
// refused login is a refusal of the PIN and gets the lines of one.
template <typename Again>
ContextLogin retry_with_key_login(const char* caller, CardSession& card,
                                  const KeyOperation& operation, CK_RV rv, Again&& again) {
  ContextLogin login = card.key_login(operation, rv);
  if (login.step == ContextLogin::Step::kLoggedIn) {
    login.rv = again();
  } else if (login.step == ContextLogin::Step::kLoginRefused) {
    log_login_refused(caller, card.handle(), result_code(login.rv));
  }
  return login;
}

#endif  // QORV_CARD_OPERATION_STEPS_H
