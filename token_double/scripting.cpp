// The scripts a test gives and the chooser a fuzz target gives: what each call does instead of
// (or after) its honest work.
#include <mutex>
#include <utility>

#include "token_double/model.h"

namespace tokendouble {
namespace model {

// Finds the script that applies to this call of fn, counting the call against the others.
const Script* take_script(Fn fn) {
  const Script* hit = nullptr;
  for (Script& script : state().scripts) {
    if (script.fn != fn || script.remaining < -1) {
      continue;
    }
    if (script.remaining == -1) {
      hit = hit != nullptr ? hit : &script;
    } else if (script.remaining-- == 0) {
      script.remaining = -2;  // used up
      hit = hit != nullptr ? hit : &script;
    }
  }
  return hit;
}

// The script the chooser gives for a call that no script covers.
Script chosen_script(Fn fn) {
  if (!state().chooser) {
    return Script{fn, -2, Turn{}};
  }
  const Turn turn = state().chooser(fn);
  return Script{fn, turn.kind == Turn::kWork ? -2 : 0, turn};
}

void add_script(Fn fn, int nth, Turn turn) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  state().scripts.push_back(Script{fn, nth - 1, turn});
}

}  // namespace model

using namespace model;  // NOLINT(google-build-using-namespace): the API stands on the model

void fail(Fn fn, CK_RV rv, int nth) {
  add_script(fn, nth, Turn{Turn::kFail, rv, 0});
}

void fail_always(Fn fn, CK_RV rv) {
  add_script(fn, kEveryCall, Turn{Turn::kFail, rv, 0});
}

void answer(Fn fn, CK_ULONG value, int nth) {
  add_script(fn, nth, Turn{Turn::kAnswer, CKR_OK, value});
}

void fail_after_work(Fn fn, CK_RV rv, int nth) {
  add_script(fn, nth, Turn{Turn::kFailAfterWork, rv, 0});
}

void choose_with(std::function<Turn(Fn)> chooser) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  state().chooser = std::move(chooser);
}

}  // namespace tokendouble
