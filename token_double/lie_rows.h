// How the double's lies show in the hostile module (tests/hostile): each lie's rows, a row one
// test that runs every native of the shipped library once for each of its cases, and what each
// call must give. HostileModuleTest reads the rows through the module (HostileModule.rows()),
// so a row and what it must give are written down once, beside its lie (lies.cpp) or, for a
// row that is no single lie, in the module's own table (tests/hostile/hostile_rows.cpp).
#ifndef QORV_TOKEN_DOUBLE_LIE_ROWS_H
#define QORV_TOKEN_DOUBLE_LIE_ROWS_H

#include <string>
#include <utility>
#include <vector>

#include "token_double/token_double.h"

namespace tokendouble {

// For Expect::code: a refusal with any code.
inline constexpr CK_RV kAnyCode = ~CK_RV{0};
// For Expect::only_case: every case of the row.
inline constexpr int kEveryCase = -1;

// What the steps a clause names must give. `steps` is "*" (every step), or steps and groups
// apart by blanks: a step of HostileModuleTest.Step (VERIFY_PIN, CERT, KEY_LIST, ...), or
// `cipher`, `encrypts`, `decrypts`. `outcome` is a word of HostileModuleTest.outcome(), with
// its arguments after it: `right`, `refused`, `right-or-refused`, `no-token`, `no-session`,
// `login-refused`, `attributes-refused` (these with `code`), `with-modulus`, `labels L...`,
// `keys L...`, `labels-to-ceiling`, `labels-halved`, `keys-halved`, `keys-unreadable`,
// `certificate-grown N`, `certificate-halved`; for an input clause, `pattern N`.
struct Expect {
  const char* steps;
  const char* outcome;
  CK_RV code = kAnyCode;
  int only_case = kEveryCase;
};

// What a row must give: for each step the first clause that applies (none: the honest
// module's result), the module as each call must leave it (`finalised`, `found-initialised`,
// `another-user`), the alias the calls name, and the ciphers' input where it is not the
// test's one byte (the first input clause that applies).
struct Shown {
  std::vector<Expect> expect;
  const char* rest = "finalised";
  const char* alias = "alice";
  std::vector<Expect> inputs{};
};

// A row of one lie: the lie told with values[i] in case i, on the module's fixture token.
struct LieRow {
  const char* name;
  std::vector<CK_ULONG> values;
  Shown shown;
};

// The rows of every lie, in the catalogue's order, each with the lie it tells.
std::vector<std::pair<Lie, const LieRow*>> lie_rows();

// A row as one line for HostileModuleTest: its name, cases, rest, alias, clauses and input
// clauses, apart by tabs; clauses apart by ';', a clause's cases, steps, outcome and code
// (hexadecimal, or '-' for any) apart by '|'.
std::string describe(const char* name, std::size_t cases, const Shown& shown);

}  // namespace tokendouble

#endif  // QORV_TOKEN_DOUBLE_LIE_ROWS_H
