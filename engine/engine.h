// The token session engine: the reporter of the module's result codes, and the steps that
// bring the module into the state a card operation needs and back out of it. Every module
// function is called by its exported QRV_C_* name (pkcs11/pkcs11.h). Each step writes its
// lines to the platform log under the tag "QORV-PKCS11" (engine/log.h).
//
// Names that look alike and are not the same:
//   engine_init        initialises the module, finds the slot AND opens a session;
//   engine_initialize  only initialises the module (C_Initialize).
//   engine_cleanup     closes a session, then finalises the module (C_CloseSession, C_Finalize);
//   engine_finish      only finalises the module (C_Finalize).
#ifndef QORV_ENGINE_ENGINE_H
#define QORV_ENGINE_ENGINE_H

#include <cstdint>

#include "engine/export.h"
#include "engine/log.h"
#include "engine/log_text.h"
#include "pkcs11/pkcs11.h"

// ---------------------------------------------------------------------------------------------
// Values

// The engine's value for "no slot" and "no session": every bit set, shown as -1 by "%d".
constexpr CK_ULONG kNoHandle = ~CK_ULONG{0};

// A 64-bit module value as the log shows it with "%d": its low 32 bits, signed.
inline int low32(CK_ULONG value) {
  return static_cast<int>(static_cast<std::uint32_t>(value));
}

// A module code as a 32-bit result: its low 32 bits, except that a failure whose low 32 bits
// are all zero (a vendor code above 2^32) becomes CKR_VENDOR_DEFINED rather than success.
inline int result_code(CK_RV rv) {
  return rv != CKR_OK && low32(rv) == 0 ? low32(CKR_VENDOR_DEFINED) : low32(rv);
}

extern "C" {

// Written by engine_get_function_list only; nothing reads it, since every module function is
// called by its exported name. Null until then.
QORV_EXPORT extern CK_FUNCTION_LIST_PTR pkcs11_func_list_ptr;

// ---------------------------------------------------------------------------------------------
// The reporter

// Writes a block of debug lines that names `rv` in words; `msg` names the call and shows only
// on success. Side effect: a module that answers CKR_CRYPTOKI_NOT_INITIALIZED is initialised
// on the spot (C_Initialize), without the caller being told. The caller tests `rv` itself.
void error_check_function(CK_RV rv, const char* msg);

// ---------------------------------------------------------------------------------------------
// The engine's steps, in the order a card operation takes them

// C_Initialize. Returns 0 when the module is ready (also when it already was), else the
// module's code. Opens nothing; a failure leaves the module as it was.
QORV_EXPORT int engine_initialize();

// The first slot that holds a token (two C_GetSlotList calls), or kNoHandle when none does or
// the list cannot be read. Opens nothing; the module stays initialised.
QORV_EXPORT CK_SLOT_ID engine_get_slot_id();

// Initialises the module, takes the first slot with a token and opens a read-only serial
// session on it. Returns the session, or kNoHandle (never 0) when any step fails; the module
// then stays initialised if C_Initialize succeeded. The callers that do not test the result
// (PIN check, decryption, encryption) go on with kNoHandle: the module refuses their login on
// it, that refusal becomes their result, and their teardown still runs on that handle.
QORV_EXPORT CK_SESSION_HANDLE engine_init();

// C_Login as the normal user with the PIN bytes (or, without a PIN, a null PIN of length 0).
// Returns the 32-bit code of C_Login; on 0 the session's user is logged in.
int engine_login(CK_SESSION_HANDLE session, const char* pin, CK_ULONG pin_len);

// C_Logout. Its failures are only logged ("not logged in" silently); the session stays open.
void engine_logout(CK_SESSION_HANDLE session);

// Closes the session (none for the handle 0), then finalises the module, whatever either
// answers. Returns nothing: failures are only logged. The module is left finalised.
QORV_EXPORT void engine_cleanup(CK_SESSION_HANDLE session);

// C_Finalize without closing anything. Returns its 32-bit code; the module is left finalised.
QORV_EXPORT int engine_finish();

// C_GetFunctionList into pkcs11_func_list_ptr. Returns its 32-bit code. No operation calls it.
QORV_EXPORT int engine_get_function_list();

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Steps the operations share beyond the exported ones

// A private-key operation as the engine can start it again: its Init (QRV_C_DecryptInit or
// QRV_C_SignInit) with the mechanism and the key, and the text that reports the Init.
struct KeyOperation {
  CK_RV (*init)(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
  CK_MECHANISM* mechanism;
  CK_OBJECT_HANDLE key;
  const char* init_report;
};

// What engine_context_login made of an operation that the module refused.
struct ContextLogin {
  enum class Step {
    kNotAsked,      // the refusal asked for no login of the key's own: nothing was done
    kLoggedIn,      // started again and logged in for: the caller makes the operation once more
    kInitRefused,   // the Init was refused this time: `rv` is the result
    kLoginRefused,  // the login was refused, a refusal of the PIN: `rv` is the result
  };
  Step step;
  CK_RV rv;
  // Whether the operation's code is `rv`: it was made, the first time or again.
  bool operation_made() const { return step == Step::kNotAsked || step == Step::kLoggedIn; }
};

// The login that a key which must be authenticated for each use (CKA_ALWAYS_AUTHENTICATE)
// needs. The module refuses such a key's operation with CKR_USER_NOT_LOGGED_IN although the
// user is logged in, and that refusal ended the operation; so when `refusal` is that code and
// the key's attribute is true, the operation is started again (its Init) and the user logs in
// for it right after, as CKU_CONTEXT_SPECIFIC with the same PIN. Only then does it write lines;
// the attribute is read only after that refusal. It makes one attempt: a second refusal of
// the operation is the caller's result.
ContextLogin engine_context_login(CK_SESSION_HANDLE session, const KeyOperation& operation,
                                  CK_RV refusal, const char* pin, CK_ULONG pin_len);

// How the module stood when a call began, and so what the call has to finalise at its end.
enum class ModuleStart {
  kRefused,           // C_Initialize was refused
  kInitializedHere,   // this call initialised the module (also through the reporter's repair)
  kFoundInitialized,  // another user of the module had initialised it: the call leaves it so
};

// The first half of engine_init under the caller's name: initialises the module and finds the
// first slot with a token, then writes "<caller>: Calling Open Session" (the line stands there
// even for a caller that opens no session). Returns the slot, or kNoHandle after the line
// that says why; `*start` tells how the module stood.
CK_SLOT_ID engine_find_slot(const char* caller, ModuleStart* start);

// engine_init, telling in `*start` how the module stood when it began.
CK_SESSION_HANDLE engine_open(ModuleStart* start);

// C_CloseSession and its report, under the step name close_session. Returns the module's
// code; the module stays initialised.
CK_RV engine_close_session(CK_SESSION_HANDLE session);

// The same without the step's line, for a caller that names the close in a line of its own.
CK_RV engine_close_and_report(CK_SESSION_HANDLE session);

// The first half of engine_cleanup: closes the session (none for the handle 0) and logs a
// refusal. The module stays initialised.
void engine_close(CK_SESSION_HANDLE session);

// ---------------------------------------------------------------------------------------------
// The session guard: one card operation's hold on the module

// How an operation lets go of what it opened. Whatever the way, a call leaves the module as
// it found it: a module that another user had initialised is not finalised, and a login that
// the call did not make is not logged out.
enum class SessionEnd {
  // engine_logout (when the call tried to log in), then engine_cleanup: the user logged out,
  // the session closed, the module finalised. Runs on the handle engine_init gave, kNoHandle
  // included.
  kLogoutAndCleanup,
  // "<caller>: C_CloseSession called", C_CloseSession and its report, then engine_finish: for
  // an operation that never logs in.
  kCloseAndFinish,
  // engine_finish when this call initialised the module: for an operation without a session.
  kFinish,
};

// Holds what a card operation opened and lets go of it exactly once: at end(), or when the
// guard goes out of scope, whichever comes first. Neither copied nor moved, so one guard
// stands for one operation.
class CardSession {
 public:
  // Opens a session with engine_init; `caller` names the operation's step in its own lines.
  static CardSession open(SessionEnd end, const char* caller);
  // Initialises the module and finds the slot with engine_find_slot; opens no session.
  static CardSession slot_only(const char* caller);

  CardSession(const CardSession&) = delete;
  CardSession& operator=(const CardSession&) = delete;
  ~CardSession() { end(); }

  CK_SESSION_HANDLE handle() const { return session_; }
  CK_SLOT_ID slot() const { return slot_; }

  // engine_login on the session; the teardown logs out only what this login may have made.
  // A login that finds the user, or another user such as the security officer, already
  // logged in (by another user of the module) is the call's failure: the PIN was not checked,
  // and the teardown does not log out.
  int login(const char* pin, CK_ULONG pin_len);

  // For an operation that tests its session: true when engine_init opened one. Otherwise
  // writes "<caller>: Session is null", finalises the module (engine_init may have initialised
  // it) and ends the guard.
  bool opened_or_finish();

  // Closes the session ahead of the teardown, which then logs out of it and closes it again:
  // the module refuses both, and their refusals are reported. Encryption does this when the
  // key's modulus cannot be read.
  void close_before_end();

  // Lets go of what the operation opened, as its SessionEnd says; later calls do nothing.
  void end();

 private:
  enum class Login { kNone, kTried, kFoundLoggedIn };

  CardSession(SessionEnd end, const char* caller, CK_SLOT_ID slot, CK_SESSION_HANDLE session,
              ModuleStart start)
      : end_(end), caller_(caller), slot_(slot), session_(session), start_(start) {}

  SessionEnd end_;
  const char* caller_;
  CK_SLOT_ID slot_;
  CK_SESSION_HANDLE session_;
  ModuleStart start_;
  Login login_ = Login::kNone;
  bool ended_ = false;
};

#endif  // QORV_ENGINE_ENGINE_H
