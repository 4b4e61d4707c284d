// The rows of the hostile module's table. Each row is the token double's fixture token with
// some of the double's lies, scripts or token changes; a row with a table of values has one
// case for each value. The rows of a single lie stand beside it in the double's catalogue
// (token_double/lies.cpp), the others here (hostile_rows.cpp), each with what the shipped
// library must give. QORV_HOSTILE names the row that the module plays for the whole process.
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
// Every row, one a line, as tokendouble::describe() writes it: its name first.
const std::string& rows_described();

}  // namespace hostile

#endif  // QORV_TESTS_HOSTILE_HOSTILE_ROWS_H
