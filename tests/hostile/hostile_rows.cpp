#include "tests/hostile/hostile_rows.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "token_double/lie_rows.h"
#include "token_double/token_double.h"

namespace hostile {
namespace {

namespace td = tokendouble;
using td::Fn;
using td::Lie;

constexpr CK_ULONG kAllOnes = ~CK_ULONG{0};
constexpr CK_ULONG kListCounts[] = {0, 1, CK_UNAVAILABLE_INFORMATION};

struct ModulusSize {
  std::size_t bytes;
  std::size_t leading_zeros;
};
constexpr ModulusSize kModulusSizes[] = {
    {0, 0},   {1, 0},   {2, 0},   {11, 0},  {12, 0},  {64, 0},   {255, 0}, {256, 0},
    {257, 0}, {511, 0}, {512, 0}, {513, 0}, {600, 0}, {600, 88}, {1, 1},
};

// The calls that fail after writing outputs that look right, one a case. A native's first
// C_GetSlotList asks for the count, its second for the list: each case is played afresh
// before each native call.
struct FailingCall {
  Fn fn;
  int nth;
};
constexpr FailingCall kFailingCalls[] = {
    {Fn::GetSlotList, 1},
    {Fn::GetSlotList, 2},
    {Fn::OpenSession, td::kEveryCall},
    {Fn::FindObjects, td::kEveryCall},
    {Fn::GetAttributeValue, td::kEveryCall},
    {Fn::Decrypt, td::kEveryCall},
    {Fn::Sign, td::kEveryCall},
    {Fn::GetTokenInfo, td::kEveryCall},
};

constexpr CK_RV kAbove32 = CK_RV{1} << 32;
constexpr CK_RV kAbove63 = CK_RV{1} << 63;
// Codes above 2^32, one a case: C_Login's without checking the PIN, C_Initialize's without
// initialising, and C_GetAttributeValue's, C_Decrypt's and C_Sign's after their work.
void high_code(std::size_t index) {
  switch (index) {
    case 0:
      td::fail_always(Fn::Login, kAbove32);
      break;
    case 1:
      td::fail_always(Fn::Login, kAbove32 | CKR_PIN_INCORRECT);
      break;
    case 2:
      td::fail_always(Fn::Initialize, kAbove32);
      break;
    case 3:
      td::fail_after_work(Fn::GetAttributeValue, kAbove32, td::kEveryCall);
      break;
    default:
      td::fail_after_work(Fn::Decrypt, kAbove63, td::kEveryCall);
      td::fail_after_work(Fn::Sign, kAbove63, td::kEveryCall);
      break;
  }
}
constexpr std::size_t kHighCodes = 5;

// ---------------------------------------------------------------------------------------------
// The token: one slot, the private keys and certificates "alice" and "bob", a user PIN.

constexpr CK_SLOT_ID kTokenSlot = 3;
constexpr const char kPin[] = "hostile-PIN-7319";
constexpr std::uint8_t kAliceMask = 0x11;
constexpr std::uint8_t kBobMask = 0x22;

// Byte i of a pattern is (i * step + start) & 0xFF.
td::Bytes pattern(std::size_t size, unsigned step, unsigned start) {
  td::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * step + start) & 0xFF);
  }
  return bytes;
}

// A modulus of `size` bytes after `zeros` zero bytes; its first byte has the top bit set.
td::Bytes modulus(std::size_t size, std::size_t zeros) {
  td::Bytes bytes = pattern(size, 29, 3);
  if (!bytes.empty()) {
    bytes[0] = 0xC5;
  }
  bytes.insert(bytes.begin(), zeros, 0);
  return bytes;
}

// Blank-filled text of a record field.
template <std::size_t N>
void put_text(CK_UTF8CHAR (&field)[N], const char* text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}

CK_TOKEN_INFO record() {
  CK_TOKEN_INFO info{};
  put_text(info.label, "Hostile token");
  put_text(info.manufacturerID, "qorv tests");
  put_text(info.model, "hostile module");
  put_text(info.serialNumber, "0000000000000042");
  info.flags = 0x40D;
  // The numbers count up in steps of 0x0101010101010101.
  constexpr CK_ULONG kStep = 0x0101010101010101ull;
  info.ulMaxSessionCount = 1 * kStep;
  info.ulSessionCount = 2 * kStep;
  info.ulMaxRwSessionCount = 3 * kStep;
  info.ulRwSessionCount = 4 * kStep;
  info.ulMaxPinLen = 5 * kStep;
  info.ulMinPinLen = 6 * kStep;
  info.ulTotalPublicMemory = 7 * kStep;
  info.ulFreePublicMemory = 8 * kStep;
  info.ulTotalPrivateMemory = 9 * kStep;
  info.ulFreePrivateMemory = 10 * kStep;
  info.hardwareVersion = {1, 2};
  info.firmwareVersion = {3, 4};
  put_text(info.utcTime, "2026122400000000");
  return info;
}

void add_key(const char* label, std::uint8_t mask) {
  td::add_private_key(label, modulus(256, 0));
  td::token().objects.back().mask = mask;
}

// The token afresh: alice's key first, so that with the handles counted down from ~0 her key
// and certificate have ~0 and ~0 - 1.
void fixture(bool unlabelled_first_cert = false) {
  td::reset();
  td::Token& token = td::token();
  token.slots = {kTokenSlot};
  token.pin = kPin;
  token.info = record();
  add_key("alice", kAliceMask);
  if (unlabelled_first_cert) {
    td::add_certificate("", pattern(20, 3, 9));
  }
  td::add_certificate("alice", pattern(300, 7, 1));
  td::add_certificate("bob", pattern(40, 13, 5));
  add_key("bob", kBobMask);
}

void set_alice_modulus(const ModulusSize& size) {
  td::Object& alice = td::token().objects.front();
  alice.modulus = size.leading_zeros == size.bytes
                      ? td::Bytes(size.bytes, 0)
                      : modulus(size.bytes - size.leading_zeros, size.leading_zeros);
  alice.empty_modulus = size.bytes == 0;
}

void garbage_record(std::size_t index) {
  const td::Bytes garbage = pattern(sizeof(CK_TOKEN_INFO), 37, 11);
  std::memcpy(&td::token().info, garbage.data(), garbage.size());
  if (index == 1) {
    td::fail_after_work(Fn::GetTokenInfo, CKR_DEVICE_ERROR, td::kEveryCall);
  }
}

// ---------------------------------------------------------------------------------------------
// The rows

// A row of the module that is no single lie of the double's catalogue (those rows stand beside
// their lie, in token_double/lies.cpp): its cases, what the double is told on top of the
// fixture in each, and what the shipped library must give.
struct Row {
  const char* name;
  std::size_t cases;
  void (*tell)(std::size_t index);
  td::Shown shown;
};

template <typename T, std::size_t N>
constexpr std::size_t cases_of(const T (&)[N]) {
  return N;
}

constexpr CK_RV kVendorDefined = CKR_VENDOR_DEFINED;

// The build reads the row names from this table (each row opens a line with its name; the
// table ends where Played's comment follows it) and from the catalogue's rows, one test for
// each row: a row is added here alone, its expectations with it.
const Row kRows[] = {
    {"honest", 1, [](std::size_t) {}, {{}}},
    {"slot-list-shrinks",
     cases_of(kListCounts),
     [](std::size_t i) {
       td::lie(Lie::kSlotCountClaims, 3);
       td::lie(Lie::kSlotListClaims, kListCounts[i]);
     },
     {{{"*", "no-token", CKR_SESSION_HANDLE_INVALID, 0}}}},
    {"all-ones-slot",
     1,
     [](std::size_t) { td::token().slots = {kAllOnes}; },
     {{{"*", "no-token", CKR_SESSION_HANDLE_INVALID}}}},
    {"failed-open-names-foreign",
     1,
     [](std::size_t) {
       td::lie(Lie::kUserAlreadyLoggedIn);
       td::fail_after_work(Fn::OpenSession, CKR_DEVICE_ERROR, td::kEveryCall);
     },
     {{{"*", "no-session", CKR_DEVICE_ERROR}}, "another-user"}},
    {"unlabelled-first-cert", 1, [](std::size_t) { fixture(true); }, {{}}},
    {"modulus-sizes",
     cases_of(kModulusSizes),
     [](std::size_t i) { set_alice_modulus(kModulusSizes[i]); },
     {{{"*", "with-modulus"}}}},
    // Case 0's record is the garbage itself, read as it is.
    {"garbage-token-record", 2, garbage_record, {{{"CARD_INFO", "refused", td::kAnyCode, 1}}}},
    // Case 0 fails the slot count: the list call that follows decides. Case 3 fails
    // C_FindObjects, leaving the other key's or certificate's handle.
    {"failed-calls-write-outputs",
     cases_of(kFailingCalls),
     [](std::size_t i) {
       td::fail_after_work(kFailingCalls[i].fn, CKR_DEVICE_ERROR, kFailingCalls[i].nth);
     },
     {{{"*", "no-token", CKR_SESSION_HANDLE_INVALID, 1},
       {"*", "no-session", CKR_DEVICE_ERROR, 2},
       {"cipher", "refused", CKR_KEY_HANDLE_INVALID, 3},
       {"KEY_LIST", "refused", CKR_DEVICE_ERROR, 3},
       {"ALIASES CERT", "refused", td::kAnyCode, 3},
       {"*", "attributes-refused", CKR_DEVICE_ERROR, 4},
       {"decrypts", "refused", CKR_DEVICE_ERROR, 5},
       {"encrypts", "refused", CKR_DEVICE_ERROR, 6},
       {"CARD_INFO", "refused", td::kAnyCode, 7}}}},
    // A code above 2^32 whose low 32 bits are 0 reaches the caller as CKR_VENDOR_DEFINED; with
    // C_Initialize's, every later call finds no module.
    {"high-codes",
     kHighCodes,
     high_code,
     {{{"*", "login-refused", kVendorDefined, 0},
       {"*", "login-refused", CKR_PIN_INCORRECT, 1},
       {"*", "no-token", CKR_CRYPTOKI_NOT_INITIALIZED, 2},
       {"*", "attributes-refused", kVendorDefined, 3},
       {"cipher", "refused", kVendorDefined, 4}}}},
    // More output than the block holds, by one byte: case 0 for blocks of a byte (the data)
    // and of 256 bytes (alice's signature), case 1 with alice's modulus of 512 bytes for
    // blocks of 512 bytes (the ciphertext, and the signature).
    {"output-claims-one-more",
     2,
     [](std::size_t i) {
       td::lie(Lie::kOutputClaimsMore, 1);
       if (i == 1) {
         set_alice_modulus({512, 0});
       }
     },
     {{{"cipher", "refused", CKR_FUNCTION_FAILED}},
      "finalised",
      "alice",
      {{"decrypts", "pattern 512", td::kAnyCode, 1}}}},
};

// A row as the module plays it: its own, or a lie of the catalogue told with each case's value.
struct Played {
  const char* name;
  std::size_t cases;
  std::function<void(std::size_t)> tell;
  const td::Shown* shown;
};

// Every row, the module's own first, then the catalogue's in its order; never destroyed, as
// the module may be called while the process ends.
const std::vector<Played>& all_rows() {
  static const std::vector<Played>* const rows = [] {
    auto* made = new std::vector<Played>;
    for (const Row& row : kRows) {
      made->push_back(Played{row.name, row.cases, row.tell, &row.shown});
    }
    for (const auto& [lie, row] : td::lie_rows()) {
      const std::vector<CK_ULONG>& values = row->values;
      made->push_back(Played{row->name, values.size(),
                             [lie = lie, &values](std::size_t i) { td::lie(lie, values[i]); },
                             &row->shown});
    }
    return made;
  }();
  return *rows;
}

// The row QORV_HOSTILE names; null when it names none.
const Played* played() {
  static const Played* const row = [] {
    const char* name = std::getenv("QORV_HOSTILE");
    const std::string wanted = name != nullptr ? name : "";
    for (const Played& candidate : all_rows()) {
      if (wanted == candidate.name) {
        return &candidate;
      }
    }
    (void)std::fprintf(stderr, "hostile module: no row named \"%s\"\n", wanted.c_str());
    return static_cast<const Played*>(nullptr);
  }();
  return row;
}

std::atomic<bool> g_started{false};

}  // namespace

bool row_known() {
  return played() != nullptr;
}

std::size_t cases() {
  return played() != nullptr ? played()->cases : 1;
}

void play(std::size_t index) {
  g_started = true;
  fixture();
  if (played() != nullptr) {
    played()->tell(index % played()->cases);
  }
}

void start() {
  if (!g_started) {
    play(0);
  }
}

const std::string& rows_described() {
  static const std::string described = [] {
    std::string joined;
    for (const Played& row : all_rows()) {
      joined += td::describe(row.name, row.cases, *row.shown);
      joined += '\n';
    }
    return joined;
  }();
  return described;
}

}  // namespace hostile
