// The fault sweep's oracle: the card operations it sweeps, as rows, and what each one must
// give for each fault. The sweep itself (which faults, the checks after every run) is in
// fault_sweep_test.cpp.
//
// The oracle below states two kinds of expectation, and says which each one is:
//   [contract]        what callers rely on: a refusal is a non-zero result with no output (or
//                     the zero record, no list, no record), a success gives the whole output,
//                     the module is finalised and no session or login is left, the PIN never
//                     reaches the log, a module's own code reaches the caller unchanged.
//   [as implemented]  what the current code happens to give on a path no caller can tell
//                     apart: which refusal code comes out, what a partial read keeps, what an
//                     odd count or length leads to. The sweep pins these down so that a
//                     refactoring changes nothing unseen; a deliberate change of one of them
//                     is a change of this oracle, not a broken contract.
#ifndef QORV_TESTS_UNIT_FAULT_SWEEP_ORACLE_H
#define QORV_TESTS_UNIT_FAULT_SWEEP_ORACLE_H

#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "token_double/token_double.h"

namespace td = tokendouble;

namespace fault_sweep {

// The user's PIN and a key's own PIN, never to be seen in the log.
constexpr const char* kPin = "735291";
constexpr const char* kKeyPin = "864213";

// One deviation from the success path: the nth call of `fn` fails with `value` as its code,
// or does its work and answers `value` as its count or length. nth 0 strikes no call.
struct Fault {
  td::Fn fn;
  int nth;
  bool answers;
  CK_ULONG value;
};
constexpr Fault kNoFault{td::Fn::Initialize, 0, false, CKR_OK};

inline bool fails(const Fault& fault, td::Fn fn) {
  return fault.nth > 0 && !fault.answers && fault.fn == fn;
}
inline bool answers(const Fault& fault, td::Fn fn) {
  return fault.nth > 0 && fault.answers && fault.fn == fn;
}

inline std::string describe(const Fault& fault) {
  std::ostringstream text;
  text << td::name(fault.fn) << " #" << fault.nth
       << (fault.answers ? " answering 0x" : " failing with 0x") << std::hex << fault.value;
  return text.str();
}

// What a run must end with: one of the results allowed, and the module's state.
struct Expected {
  std::vector<std::string> results;
  bool initialized_after = false;
};

struct Operation {
  const char* id;  // the test's name
  const char* name;
  // Fills the token for the success path; may make module calls of its own (the held
  // session's open), which no fault strikes and the journal checks leave out.
  void (*prepare)();
  std::string (*run)();  // runs the operation and describes its result
  Expected (*expect)(const Fault&);
};
inline void PrintTo(const Operation& operation, std::ostream* out) {
  *out << operation.name;
}

// Every row of the sweep.
const std::vector<Operation>& operations();

}  // namespace fault_sweep

#endif  // QORV_TESTS_UNIT_FAULT_SWEEP_ORACLE_H
