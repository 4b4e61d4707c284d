// What the hostile module (hostile_module.cpp) tells and takes from the tests beyond its
// PKCS #11 function list: the state a caller left it in, and the case of its row to play.
#ifndef QORV_TESTS_HOSTILE_HOSTILE_MODULE_H
#define QORV_TESTS_HOSTILE_HOSTILE_MODULE_H

#include <cstdint>

extern "C" {

struct HostileStatus {
  std::uint64_t initialized;  // 1 while the module is initialised
  std::uint64_t sessions;     // sessions open, another user's included
  std::uint64_t logged_in;    // 1 while a user or security officer is logged in
  // C_Finalize calls that found a session of the caller still open or the caller's login
  // still held: the caller let the module's finalisation clean up after it.
  std::uint64_t leaks;
  std::uint64_t calls;  // PKCS #11 calls answered so far
  std::uint64_t cases;  // how many cases the row has (1 for a row without a table of values)
};

HostileStatus qorv_hostile_status();

// Plays case `index` (0 to cases - 1) of the row from the next call on, and arms the row's
// one-shot misbehaviour again.
void qorv_hostile_select(std::uint32_t index);

// The names of every row, one per line.
const char* qorv_hostile_rows();

}  // extern "C"

#endif  // QORV_TESTS_HOSTILE_HOSTILE_MODULE_H
