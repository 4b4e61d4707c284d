// The token session engine: the reporter of the module's result codes, and the steps that
// bring the module into the state a card operation needs and back out of it. Every module
// function is called by its exported QRV_C_* name (pkcs11/pkcs11.h). Each step writes its
// lines to the platform log under the tag "QORV-PKCS11" (base/log.h). This header is what
// card/ sees of the engine; the steps only the engine takes are in engine/engine_steps.h.
//
// Names that look alike and are not the same:
//   engine_init        initialises the module, finds the slot AND opens a session;
//   engine_initialize  only initialises the module (C_Initialize).
//   engine_cleanup     closes a session, then finalises the module (C_CloseSession, C_Finalize);
//   engine_finish      only finalises the module (C_Finalize).
#ifndef QORV_ENGINE_ENGINE_H
#define QORV_ENGINE_ENGINE_H

#include <cstdint>

#include "base/export.h"
#include "base/log.h"
#include "base/log_text.h"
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

// What the key's own login (CardSession::key_login) made of an operation that the module refused.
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

// ---------------------------------------------------------------------------------------------
// The session guard: one card operation's hold on the module

// One card operation at a time in the whole process. Each operation initialises the module
// and finalises it at its end, so a second thread's operation running meanwhile would lose
// its session to the first one's C_Finalize. The session guard takes it once per operation;
// a call of the held session (below) takes it for that call. It is not recursive: nothing
// that holds it opens a session guard.
class CardLock {
 public:
  CardLock();
  CardLock(const CardLock&) = delete;
  CardLock& operator=(const CardLock&) = delete;
  ~CardLock();
};

// How an operation lets go of what it opened. Whatever the way, a call leaves the module as
// it found it: the module is finalised exactly when the call initialised it (its C_Initialize
// succeeded, or the reporter's repair did), so neither when another user had initialised it
// nor when it refused to be initialised; and a login that the call did not make is not logged
// out.
enum class SessionEnd {
  // engine_logout (when the call tried to log in), then engine_cleanup: the user logged out,
  // the session closed, the module finalised (only the session closed, with engine_close,
  // when the call did not initialise the module). Runs on the handle engine_init gave,
  // kNoHandle included.
  kLogoutAndCleanup,
  // "<caller>: C_CloseSession called", C_CloseSession and its report, then engine_finish: for
  // an operation that never logs in.
  kCloseAndFinish,
  // engine_finish: for an operation without a session.
  kFinish,
};

// Holds what a card operation opened and lets go of it exactly once: at end(), or when the
// guard goes out of scope, whichever comes first. Neither copied nor moved, so one guard
// stands for one operation. It holds the card lock from before the module is touched until
// it is gone, so one card operation runs at a time in the process, whatever its entry point.
class CardSession {
 public:
  // Opens a session with engine_init; `caller` names the operation's step in its own lines.
  static CardSession open(SessionEnd end, const char* caller);
  // Initialises the module and finds the slot with engine_find_slot, under the caller's name;
  // opens no session, so the guard holds the module and the slot alone, and ends as kFinish.
  static CardSession module_and_slot(const char* caller);

  CardSession(const CardSession&) = delete;
  CardSession& operator=(const CardSession&) = delete;
  ~CardSession() { end(); }

  CK_SESSION_HANDLE handle() const { return session_; }
  CK_SLOT_ID slot() const { return slot_; }
  // The module's refusal of C_OpenSession, the reason the call has no session; CKR_OK when
  // the module opened one, or was never asked (no slot, or a refused C_Initialize).
  CK_RV open_refusal() const { return open_refusal_; }

  // engine_login on the session; the teardown logs out only what this login may have made.
  // A login that finds the user, or another user such as the security officer, already
  // logged in (by another user of the module) is the call's failure: the PIN was not checked,
  // and the teardown does not log out.
  // The guard borrows the PIN (it copies nothing) for the key's own login of this call.
  int login(const char* pin, CK_ULONG pin_len) { return login(pin, pin_len, pin, pin_len); }
  // The same, with the key's own login sending `key_pin` rather than the user's PIN. Both PINs
  // must outlive the guard's use of them, which ends with end().
  int login(const char* pin, CK_ULONG pin_len, const char* key_pin, CK_ULONG key_pin_len);

  // The login of a key that must be authenticated for each use (CKA_ALWAYS_AUTHENTICATE), after
  // login(), with the PIN borrowed there for it. The module refuses such a key's operation with
  // CKR_USER_NOT_LOGGED_IN although the user is logged in, and that refusal ended the
  // operation; so when `refusal` is that code and the key's attribute is true, the operation is
  // started again (its Init) and the user logs in for it right after, as CKU_CONTEXT_SPECIFIC.
  // Only then does it write lines, under the name engine_context_login; the attribute is read
  // only after that refusal. It makes one attempt: a second refusal of the operation is the
  // caller's result.
  ContextLogin key_login(const KeyOperation& operation, CK_RV refusal);

  // For an operation that tests its session. When engine_init opened none, writes
  // "<caller>: Session is null", ends the guard (finalising the module when this call
  // initialised it) and returns true; otherwise does nothing and returns false.
  bool end_if_no_session();

  // Closes the session and leaves the teardown as it is, which then logs out of the session
  // and closes it again: the module refuses both, and their refusals are reported. Encryption
  // does this when the key's modulus cannot be read.
  void close_session();

  // Lets go of what the operation opened, as its SessionEnd says; later calls do nothing.
  void end();

 private:
  enum class Opening { kSession, kSlotOnly };
  enum class Login { kNone, kTried, kFoundLoggedIn };

  CardSession(SessionEnd end, const char* caller, Opening opening);

  // The one rule of every end: whether the call initialised the module, with its own
  // C_Initialize or later through the reporter's repair (which the teardown's calls on the
  // all-ones handle can set off), and had not found it initialised by another user.
  bool initialized_module() const;

  // Declared first: taken before the module is touched, let go after the teardown.
  const CardLock lock_;
  SessionEnd end_;
  const char* caller_;
  CK_SLOT_ID slot_ = kNoHandle;
  CK_SESSION_HANDLE session_ = kNoHandle;
  CK_RV open_refusal_ = CKR_OK;
  bool initialized_here_ = false;     // the call's C_Initialize readied the module
  bool found_initialized_ = false;    // another user had initialised it
  std::uint64_t repairs_before_ = 0;  // engine_repairs() when the call began
  Login login_ = Login::kNone;
  const char* key_pin_ = nullptr;  // borrowed from the caller by login(), dropped by end()
  CK_ULONG key_pin_len_ = 0;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------------------------
// The held module: one session kept open across calls, under the same rule as the guard's

// What a session held across calls keeps of the module between its calls. Each of its calls
// holds the card lock, so it and the per-call operations take the module in turn.
struct HeldModule {
  CK_SLOT_ID slot = kNoHandle;
  CK_SESSION_HANDLE session = kNoHandle;
  bool initialized_here = false;  // this session readied the module: released, it finalises it
  bool logged_in = false;         // this session's own login: released, it logs out
};

// With the card lock held: initialises the module (or finds it initialised by another user),
// takes the first slot with a token and opens a serial session on it. Returns CKR_OK with
// `*held` filled; else the refusal (CKR_TOKEN_NOT_PRESENT when no slot holds a token) with
// the module left as it was found and `*held` empty.
CK_RV engine_hold(HeldModule* held);

// Whether `slot` is still listed among the slots that hold a token; a refused list is no.
bool engine_slot_holds_token(CK_SLOT_ID slot);

// With the card lock held: logs out a login of the held session's own, closes its session,
// and finalises the module exactly when the held session initialised it. `*held` is empty
// afterwards; an empty one is let go without a call.
void engine_release(HeldModule* held);

#endif  // QORV_ENGINE_ENGINE_H
