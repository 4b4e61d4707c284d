// The session engine's own steps: the halves of engine_init and engine_cleanup that the session
// guard takes one by one. Only engine/ includes this; card/ sees the engine through engine.h.
#ifndef QORV_ENGINE_ENGINE_STEPS_H
#define QORV_ENGINE_ENGINE_STEPS_H

#include <cstdint>

#include "engine.h"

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

// engine_init, telling in `*start` how the module stood when it began and, when `open_refusal`
// is given, in `*open_refusal` the module's refusal of C_OpenSession (CKR_OK when the call was
// not made or did not fail).
CK_SESSION_HANDLE engine_open(ModuleStart* start, CK_RV* open_refusal = nullptr);

// C_CloseSession and its report, under the step name close_session. Returns the module's
// code; the module stays initialised.
CK_RV engine_close_session(CK_SESSION_HANDLE session);

// C_CloseSession and its report without the line that announces it under close_session, for a
// caller that names the close in a line of its own.
CK_RV engine_close_session_unannounced(CK_SESSION_HANDLE session);

// The key's own login that CardSession::key_login makes, with the PIN it borrowed.
ContextLogin engine_context_login(CK_SESSION_HANDLE session, const KeyOperation& operation,
                                  CK_RV refusal, const char* pin, CK_ULONG pin_len);

// How often the reporter's repair has initialised the module in this process: a C_Initialize
// that it made for a module that answered it was not initialised, and that succeeded. A call
// that sees the count grow has initialised the module itself.
std::uint64_t engine_repairs();

// The first half of engine_cleanup: closes the session (none for the handle 0) and logs a
// refusal. The module stays initialised.
void engine_close(CK_SESSION_HANDLE session);

#endif  // QORV_ENGINE_ENGINE_STEPS_H
