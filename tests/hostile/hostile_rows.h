// The rows of the hostile module's table. Each row is the token double's fixture token with
// some of the double's lies, scripts or token changes; a row with a table of values has one
// case for each value. QORV_HOSTILE names the row that the module plays for the whole process.
#ifndef QORV_TESTS_HOSTILE_HOSTILE_ROWS_H
#define QORV_TESTS_HOSTILE_HOSTILE_ROWS_H

#include <cstddef>
#include <string>

namespace hostile {

// Whether QORV_HOSTILE names a row (else the module plays none: its function list fails).
bool row_known();
// How many cases the played row has (1 for a row without a table of values).
std::size_t cases();
// Makes the double afresh the row's token, lying as the row does in case `index` (0 to
// cases() - 1). The module plays case 0 until this is first called.
void play(std::size_t index);
// Plays case 0 unless a case is played already.
void start();
// The names of every row, one per line.
const std::string& row_names();

}  // namespace hostile

#endif  // QORV_TESTS_HOSTILE_HOSTILE_ROWS_H
