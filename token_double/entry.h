// The guard that every entry point of the double passes first (session_entry_points.cpp,
// object_entry_points.cpp): it journals the call, applies its script and tells the lies that
// come before any work.
#ifndef QORV_TOKEN_DOUBLE_ENTRY_H
#define QORV_TOKEN_DOUBLE_ENTRY_H

#include <mutex>
#include <utility>
#include <vector>

#include "token_double/model.h"

namespace tokendouble {
namespace model {

// The guard of every entry point: journals the call and applies a failure script.
struct Entry {
  Entry(Fn fn, std::vector<CK_ULONG> args)
      : lock(state().mutex), call(record(fn, std::move(args))), script(take_script(fn)) {
    if (script == nullptr) {
      chosen = chosen_script(fn);
      script = chosen.remaining == 0 ? &chosen : nullptr;
    }
    tell_lies(&LieEntry::before_call, fn);
  }
  Turn::Kind kind() const { return script != nullptr ? script->turn.kind : Turn::kWork; }
  bool fails() const { return kind() == Turn::kFail; }
  bool fails_after_work() const { return kind() == Turn::kFailAfterWork; }
  CK_RV failure() const { return script->turn.rv; }
  // Every answer of an entry point goes through here, into the journal; work that a script
  // fails afterwards answers the script's code instead of success.
  CK_RV done(CK_RV rv) const {
    call.rv = rv == CKR_OK && fails_after_work() ? failure() : rv;
    return call.rv;
  }
  void answer(CK_ULONG* out) const {
    if (kind() == Turn::kAnswer && out != nullptr) {
      *out = script->turn.value;
    }
  }
  std::lock_guard<std::recursive_mutex> lock;
  Call& call;
  const Script* script;
  Script chosen{};
};

// What every call on a session answers before its own work: a scripted failure, a module
// that is not initialised, or a session that is not open. On CKR_OK `open` is the session.
inline CK_RV enter_session(const Entry& entry, CK_SESSION_HANDLE session, Session** open) {
  if (entry.fails()) {
    return entry.failure();
  }
  if (!state().initialized) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  *open = find_session(session);
  return *open == nullptr ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
}

}  // namespace model
}  // namespace tokendouble

#endif  // QORV_TOKEN_DOUBLE_ENTRY_H
