// A PKCS #11 module that answers like a broken or hostile card, for the tests that load it
// behind the forwarding stand-in (QORV_PKCS11_MODULE). It holds a small token in memory: one
// slot, the private keys and certificates "alice" and "bob", a user PIN. QORV_HOSTILE names
// the row of the misbehaviour table below that it plays for the whole process; a row with a
// table of values plays the case that qorv_hostile_select picks. Apart from its row's lie it
// follows PKCS #11, strictly enough that a caller's mistakes show: it counts the sessions and
// logins a caller leaves to C_Finalize (hostile_module.h).
#include "tests/hostile/hostile_module.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/qorv_module/token_record.h"
#include "pkcs11/pkcs11.h"

#define HOSTILE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<std::uint8_t>;
using forwarder::NativeTokenInfo;

// ---------------------------------------------------------------------------------------------
// The misbehaviours

enum class Row {
  kHonest,                   // no lie: the baseline
  kHugeSlotCount,            // the slot count query answers kHugeSlotCounts[case]
  kSlotListShrinks,          // 3 readers at the count, kListCounts[case] at the list
  kSlotsGrowTwice,           // a reader arrives before each of the first two list calls
  kSlotsGrowAlways,          // a reader arrives before every list call
  kAllOnesSlot,              // the token's slot ID is ~0
  kAlreadyInitialized,       // another user of the module initialised it
  kUserLoggedIn,             // ... and holds a session, its user logged in
  kSecurityOfficerLoggedIn,  // ... and holds a session, the security officer logged in
  kFailedOpenNamesForeign,   // a user logged in; C_OpenSession fails writing its session
  kAllOnesSession,           // every session opened has the handle ~0
  kStaleHandle,              // a search past its end counts 0, leaves a handle behind
  kEndlessSearch,            // every C_FindObjects answers the first match again
  kSearchNeverRepeats,       // a certificate search answers a fresh certificate for ever
  kFindCountHuge,            // C_FindObjects counts kFindCounts[case] for one handle
  kAllOnesObjects,           // alice's key has the handle ~0, her certificate ~0 - 1
  kUnlabelledFirstCert,      // a certificate with an empty label comes first
  kLengthsClaimMore,         // attribute lengths claim 2 bytes more than written
  kLengthsPastBuffer,        // the value read claims 2 bytes more than its buffer
  kAttributeLengthLies,      // the length query answers kLengthLies[case]
  kValueShrinks,             // the value read writes and claims half the value
  kModulusSizes,             // alice's modulus is kModulusSizes[case]
  kGarbageTokenRecord,       // the token record is garbage; case 1: and the call fails
  kFailedCallsWriteOutputs,  // kFailing[case] fails after writing outputs that look right
  kHighCodes,                // kHighCodes[case] answers a code above 2^32
  kLosesInitialisation,      // the (case + 1)th call after C_Initialize finds it finalised
  kSlow,                     // every call takes kSlowCall
};

constexpr CK_ULONG kPtrdiffMax = PTRDIFF_MAX;
constexpr CK_ULONG kSizeMax = SIZE_MAX;
constexpr CK_ULONG kAllOnes = ~CK_ULONG{0};

// Slot counts at and around what an array of slot IDs (8 bytes each) can hold.
constexpr CK_ULONG kHugeSlotCounts[] = {
    CK_ULONG{1} << 60, (CK_ULONG{1} << 61) - 1, kPtrdiffMax / 8 - 1,
    kPtrdiffMax / 8,   kPtrdiffMax / 8 + 1,     kSizeMax / 8 - 1,
    kSizeMax / 8,      kSizeMax / 8 + 1,        CK_ULONG{1} << 63,
    kAllOnes,
};
constexpr CK_ULONG kListCounts[] = {0, 1, CK_UNAVAILABLE_INFORMATION};
constexpr CK_ULONG kFindCounts[] = {2, CK_ULONG{1} << 32, (CK_ULONG{1} << 32) + 1, kAllOnes};
// Attribute lengths: none, more than the value, and at and around what a byte buffer can hold.
constexpr CK_ULONG kLengthLies[] = {
    0,        4096, CK_ULONG{1} << 62, kPtrdiffMax - 1, kPtrdiffMax, kPtrdiffMax + 1, kSizeMax - 1,
    kSizeMax,
};

struct ModulusSize {
  std::size_t bytes;
  std::size_t leading_zeros;
};
constexpr ModulusSize kModulusSizes[] = {
    {0, 0},   {1, 0},   {2, 0},   {11, 0},  {12, 0},  {64, 0},   {255, 0}, {256, 0},
    {257, 0}, {511, 0}, {512, 0}, {513, 0}, {600, 0}, {600, 88}, {1, 1},
};

enum class Failing {
  kSlotCount,
  kSlotList,
  kOpenSession,
  kFindObjects,
  kGetAttributeValue,
  kDecrypt,
  kSign,
  kGetTokenInfo,
};
constexpr Failing kFailing[] = {
    Failing::kSlotCount,         Failing::kSlotList, Failing::kOpenSession, Failing::kFindObjects,
    Failing::kGetAttributeValue, Failing::kDecrypt,  Failing::kSign,        Failing::kGetTokenInfo,
};

enum class HighCode {
  kLogin,              // C_Login answers 2^32 without checking the PIN
  kLoginPinIncorrect,  // C_Login answers 2^32 + CKR_PIN_INCORRECT
  kInitialize,         // C_Initialize answers 2^32 without initialising
  kGetAttributeValue,  // C_GetAttributeValue does its work and answers 2^32
  kCrypt,              // C_Decrypt and C_Sign do their work and answer 2^63
};
constexpr HighCode kHighCodes[] = {
    HighCode::kLogin,      HighCode::kLoginPinIncorrect,
    HighCode::kInitialize, HighCode::kGetAttributeValue,
    HighCode::kCrypt,
};
constexpr CK_RV kAbove32 = CK_RV{1} << 32;
constexpr CK_RV kAbove63 = CK_RV{1} << 63;

constexpr std::size_t kLossPoints = 14;
constexpr std::chrono::milliseconds kSlowCall{300};

struct RowEntry {
  const char* name;
  Row row;
  std::size_t cases;
};

template <typename T, std::size_t N>
constexpr std::size_t cases_of(const T (&)[N]) {
  return N;
}

constexpr RowEntry kRows[] = {
    {"honest", Row::kHonest, 1},
    {"huge-slot-count", Row::kHugeSlotCount, cases_of(kHugeSlotCounts)},
    {"slot-list-shrinks", Row::kSlotListShrinks, cases_of(kListCounts)},
    {"slots-grow-twice", Row::kSlotsGrowTwice, 1},
    {"slots-grow-always", Row::kSlotsGrowAlways, 1},
    {"all-ones-slot", Row::kAllOnesSlot, 1},
    {"already-initialized", Row::kAlreadyInitialized, 1},
    {"user-logged-in", Row::kUserLoggedIn, 1},
    {"so-logged-in", Row::kSecurityOfficerLoggedIn, 1},
    {"failed-open-names-foreign", Row::kFailedOpenNamesForeign, 1},
    {"all-ones-session", Row::kAllOnesSession, 1},
    {"stale-handle", Row::kStaleHandle, 1},
    {"endless-search", Row::kEndlessSearch, 1},
    {"search-never-repeats", Row::kSearchNeverRepeats, 1},
    {"find-count-huge", Row::kFindCountHuge, cases_of(kFindCounts)},
    {"all-ones-objects", Row::kAllOnesObjects, 1},
    {"unlabelled-first-cert", Row::kUnlabelledFirstCert, 1},
    {"lengths-claim-more", Row::kLengthsClaimMore, 1},
    {"lengths-past-buffer", Row::kLengthsPastBuffer, 1},
    {"attribute-length-lies", Row::kAttributeLengthLies, cases_of(kLengthLies)},
    {"value-shrinks", Row::kValueShrinks, 1},
    {"modulus-sizes", Row::kModulusSizes, cases_of(kModulusSizes)},
    {"garbage-token-record", Row::kGarbageTokenRecord, 2},
    {"failed-calls-write-outputs", Row::kFailedCallsWriteOutputs, cases_of(kFailing)},
    {"high-codes", Row::kHighCodes, cases_of(kHighCodes)},
    {"loses-initialisation", Row::kLosesInitialisation, kLossPoints},
    {"slow", Row::kSlow, 1},
};

// ---------------------------------------------------------------------------------------------
// The token

constexpr CK_SLOT_ID kTokenSlot = 3;
constexpr CK_SESSION_HANDLE kFirstSession = 0x5E5510;
constexpr CK_SESSION_HANDLE kForeignSession = 0x7777;
constexpr CK_OBJECT_HANDLE kUnlabelledCert = 0x100;
constexpr CK_OBJECT_HANDLE kAliceCert = 0x101;
constexpr CK_OBJECT_HANDLE kBobCert = 0x102;
constexpr CK_OBJECT_HANDLE kAliceKey = 0x201;
constexpr CK_OBJECT_HANDLE kBobKey = 0x202;
// Certificates that a search which never repeats makes up: handle kFreshCerts + n is the
// certificate "cert-n", the nth object the search returns.
constexpr CK_OBJECT_HANDLE kFreshCerts = 0x1000000;
constexpr const char kPin[] = "hostile-PIN-7319";
constexpr int kTries = 3;
constexpr CK_ULONG kPkcs1Overhead = 11;

constexpr CK_RV kUserTypeInvalid = 0x103;
constexpr CK_RV kParallelNotSupported = 0x0B4;

// The values the tests compute the same way: byte i of a pattern is (i * step + start) & 0xFF.
Bytes pattern(std::size_t size, unsigned step, unsigned start) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * step + start) & 0xFF);
  }
  return bytes;
}

// A modulus of `size` bytes after `zeros` zero bytes; its first byte has the top bit set.
Bytes modulus(std::size_t size, std::size_t zeros) {
  Bytes bytes = pattern(size, 29, 3);
  if (!bytes.empty()) {
    bytes[0] = 0xC5;
  }
  bytes.insert(bytes.begin(), zeros, 0);
  return bytes;
}

struct Object {
  CK_OBJECT_HANDLE handle;
  CK_OBJECT_CLASS cls;
  std::string label;
  Bytes value;       // a certificate's CKA_VALUE
  Bytes modulus;     // a key's CKA_MODULUS
  std::uint8_t tag;  // what a key's decryption and signature mix into their output
};

std::vector<Object> objects_of(Row row) {
  std::vector<Object> objects;
  if (row == Row::kUnlabelledFirstCert) {
    objects.push_back({kUnlabelledCert, CKO_CERTIFICATE, "", pattern(20, 3, 9), {}, 0});
  }
  const bool all_ones = row == Row::kAllOnesObjects;
  objects.push_back(
      {all_ones ? kAllOnes - 1 : kAliceCert, CKO_CERTIFICATE, "alice", pattern(300, 7, 1), {}, 0});
  objects.push_back({kBobCert, CKO_CERTIFICATE, "bob", pattern(40, 13, 5), {}, 0});
  objects.push_back(
      {all_ones ? kAllOnes : kAliceKey, CKO_PRIVATE_KEY, "alice", {}, modulus(256, 0), 0x11});
  objects.push_back({kBobKey, CKO_PRIVATE_KEY, "bob", {}, modulus(256, 0), 0x22});
  return objects;
}

// Blank-filled text of a record field.
template <std::size_t N>
void put_text(CK_UTF8CHAR (&field)[N], const char* text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}

NativeTokenInfo honest_record() {
  NativeTokenInfo info{};
  put_text(info.label, "Hostile token");
  put_text(info.manufacturerID, "qorv tests");
  put_text(info.model, "hostile module");
  put_text(info.serialNumber, "0000000000000042");
  info.flags = 0x40D;
  CK_ULONG* numbers[] = {&info.ulMaxSessionCount,    &info.ulSessionCount,
                         &info.ulMaxRwSessionCount,  &info.ulRwSessionCount,
                         &info.ulMaxPinLen,          &info.ulMinPinLen,
                         &info.ulTotalPublicMemory,  &info.ulFreePublicMemory,
                         &info.ulTotalPrivateMemory, &info.ulFreePrivateMemory};
  CK_ULONG value = 0;
  for (CK_ULONG* number : numbers) {
    value += 0x0101010101010101ull;
    *number = value;
  }
  info.hardwareVersion = {1, 2};
  info.firmwareVersion = {3, 4};
  put_text(info.utcTime, "2026122400000000");
  return info;
}

// ---------------------------------------------------------------------------------------------
// The module's state

enum class Login { kNone, kUser, kForeignUser, kForeignSecurityOfficer };
enum class Operation { kNone, kDecrypt, kSign };

struct Search {
  CK_OBJECT_CLASS cls = kAllOnes;  // kAllOnes: any class
  bool by_label = false;
  std::string label;
  std::vector<CK_OBJECT_HANDLE> matches;
  std::size_t next = 0;
};

struct Session {
  bool foreign = false;  // another user's
  bool searching = false;
  Search search;
  Operation operation = Operation::kNone;
  CK_MECHANISM_TYPE mechanism = 0;
  CK_OBJECT_HANDLE key = 0;
};

struct Module {
  std::mutex mutex;
  Row row = Row::kHonest;
  bool known_row = false;
  std::size_t selected = 0;  // the case played
  bool armed = true;         // the one-shot loss of initialisation
  bool initialized = false;
  Login login = Login::kNone;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  CK_SESSION_HANDLE next_session = kFirstSession;
  int tries_left = kTries;
  std::size_t readers = 1;  // slots with a token
  int growths_left = 0;     // readers still to arrive in this initialisation (twice)
  std::size_t calls_since_initialize = 0;
  std::uint64_t leaks = 0;
  std::uint64_t calls = 0;
  std::vector<Object> objects;
};

// Another user of the module, in the same process, holding what the row gives it.
void add_foreign_user(Module& m, Login login) {
  m.initialized = true;
  m.sessions[kForeignSession].foreign = true;
  m.login = login;
}

// Reads the row from QORV_HOSTILE and gives the module the state the row starts in.
bool prepare(Module& m) {
  const char* name = std::getenv("QORV_HOSTILE");
  const std::string wanted = name != nullptr ? name : "";
  for (const RowEntry& entry : kRows) {
    if (wanted == entry.name) {
      m.row = entry.row;
      m.known_row = true;
    }
  }
  if (!m.known_row) {
    (void)std::fprintf(stderr, "hostile module: no row named \"%s\"\n", wanted.c_str());
  }
  m.objects = objects_of(m.row);
  switch (m.row) {
    case Row::kAlreadyInitialized:
      m.initialized = true;
      break;
    case Row::kUserLoggedIn:
    case Row::kFailedOpenNamesForeign:
      add_foreign_user(m, Login::kForeignUser);
      break;
    case Row::kSecurityOfficerLoggedIn:
      add_foreign_user(m, Login::kForeignSecurityOfficer);
      break;
    default:
      break;
  }
  return true;
}

Module& module() {
  static Module m;
  static const bool prepared = prepare(m);
  (void)prepared;
  return m;
}

const RowEntry& row_entry(Row row) {
  for (const RowEntry& entry : kRows) {
    if (entry.row == row) {
      return entry;
    }
  }
  return kRows[0];
}

bool playing(const Module& m, Row row) {
  return m.row == row;
}

template <typename T, std::size_t N>
const T& case_of(const Module& m, const T (&table)[N]) {
  return table[m.selected % N];
}

bool failing(const Module& m, Failing what) {
  return playing(m, Row::kFailedCallsWriteOutputs) && case_of(m, kFailing) == what;
}

bool high_code(const Module& m, HighCode what) {
  return playing(m, Row::kHighCodes) && case_of(m, kHighCodes) == what;
}

// The (case + 1)th call after C_Initialize finds the module finalised by another user: its
// sessions and login are gone. Once per selected case.
void maybe_lose_initialisation(Module& m) {
  if (!playing(m, Row::kLosesInitialisation) || !m.initialized || !m.armed) {
    return;
  }
  if (++m.calls_since_initialize == m.selected % kLossPoints + 1) {
    m.armed = false;
    m.initialized = false;
    m.sessions.clear();
    m.login = Login::kNone;
  }
}

// Runs one entry point: slows it down or takes the module away as the row says, and answers
// CKR_HOST_MEMORY instead of letting an exception out of the module.
template <typename Body>
CK_RV entry(Body body, bool counts_after_initialize = true) noexcept {
  try {
    Module& m = module();
    if (playing(m, Row::kSlow)) {
      std::this_thread::sleep_for(kSlowCall);
    }
    const std::lock_guard<std::mutex> lock(m.mutex);
    ++m.calls;
    if (counts_after_initialize) {
      maybe_lose_initialisation(m);
    }
    return body(m);
  } catch (...) {
    return CKR_HOST_MEMORY;
  }
}

// The session of an entry point's call, or the code that refuses it.
CK_RV find_session(Module& m, CK_SESSION_HANDLE handle, Session** session) {
  if (!m.initialized) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  const auto it = m.sessions.find(handle);
  if (it == m.sessions.end()) {
    return CKR_SESSION_HANDLE_INVALID;
  }
  *session = &it->second;
  return CKR_OK;
}

bool user_logged_in(const Module& m) {
  return m.login == Login::kUser || m.login == Login::kForeignUser;
}

std::vector<CK_SLOT_ID> slots(const Module& m) {
  std::vector<CK_SLOT_ID> list{playing(m, Row::kAllOnesSlot) ? kAllOnes : kTokenSlot};
  for (std::size_t i = 1; i < m.readers; ++i) {
    list.push_back(kTokenSlot + i);
  }
  return list;
}

bool has_slot(const Module& m, CK_SLOT_ID slot) {
  const std::vector<CK_SLOT_ID> list = slots(m);
  return std::find(list.begin(), list.end(), slot) != list.end();
}

// Alice's key as the row shapes it.
Bytes modulus_of(const Module& m, const Object& key) {
  if (playing(m, Row::kModulusSizes) && key.label == "alice") {
    const ModulusSize& size = case_of(m, kModulusSizes);
    return size.leading_zeros == size.bytes
               ? Bytes(size.bytes, 0)
               : modulus(size.bytes - size.leading_zeros, size.leading_zeros);
  }
  return key.modulus;
}

// The object behind `handle` that the session may see, made up for a fresh certificate.
bool find_object(const Module& m, CK_OBJECT_HANDLE handle, Object* found) {
  if (playing(m, Row::kSearchNeverRepeats) && handle >= kFreshCerts &&
      handle - kFreshCerts <= 0xFFFFFFFFu) {
    *found = {handle, CKO_CERTIFICATE, "cert-" + std::to_string(handle - kFreshCerts), {0x30}, {},
              0};
    return true;
  }
  for (const Object& object : m.objects) {
    if (object.handle == handle && (object.cls != CKO_PRIVATE_KEY || user_logged_in(m))) {
      *found = object;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The entry points' work

CK_RV initialize(Module& m) {
  if (high_code(m, HighCode::kInitialize)) {
    return kAbove32;
  }
  if (m.initialized) {
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }
  m.initialized = true;
  m.calls_since_initialize = 0;
  m.growths_left = playing(m, Row::kSlotsGrowTwice) ? 2 : 0;
  return CKR_OK;
}

CK_RV finalize(Module& m, CK_VOID_PTR reserved) {
  if (reserved != nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  if (!m.initialized) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  const bool own_session = std::any_of(m.sessions.begin(), m.sessions.end(),
                                       [](const auto& open) { return !open.second.foreign; });
  if (own_session || m.login == Login::kUser) {
    ++m.leaks;
  }
  m.initialized = false;
  m.sessions.clear();
  m.login = Login::kNone;
  m.readers = 1;
  return CKR_OK;
}

CK_RV slot_count(Module& m, CK_ULONG* count) {
  *count = slots(m).size();
  if (playing(m, Row::kHugeSlotCount)) {
    *count = case_of(m, kHugeSlotCounts);
  } else if (playing(m, Row::kSlotListShrinks)) {
    *count = 3;
  }
  return failing(m, Failing::kSlotCount) ? CKR_DEVICE_ERROR : CKR_OK;
}

// Whether a reader with a token was plugged in since the slot count was asked.
bool reader_arrived(Module& m) {
  if (playing(m, Row::kSlotsGrowAlways)) {
    return true;
  }
  if (m.growths_left > 0) {
    --m.growths_left;
    return true;
  }
  return false;
}

CK_RV slot_list(Module& m, CK_SLOT_ID* list, CK_ULONG* count) {
  if (reader_arrived(m)) {
    ++m.readers;
  }
  const std::vector<CK_SLOT_ID> present = slots(m);
  if (playing(m, Row::kSlotListShrinks) && *count > 0) {
    list[0] = present[0];
    *count = case_of(m, kListCounts);  // the other readers went away, or cannot be counted
    return CKR_OK;
  }
  if (*count < present.size()) {
    *count = present.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(present.begin(), present.end(), list);
  *count = present.size();
  return failing(m, Failing::kSlotList) ? CKR_DEVICE_ERROR : CKR_OK;
}

CK_RV token_info(Module& m, CK_SLOT_ID slot, CK_VOID_PTR out) {
  if (!m.initialized) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (!has_slot(m, slot)) {
    return CKR_SLOT_ID_INVALID;
  }
  if (out == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  if (playing(m, Row::kGarbageTokenRecord)) {
    const Bytes garbage = pattern(sizeof(NativeTokenInfo), 37, 11);
    std::memcpy(out, garbage.data(), garbage.size());
    return m.selected % 2 == 1 ? CKR_DEVICE_ERROR : CKR_OK;
  }
  const NativeTokenInfo record = honest_record();
  std::memcpy(out, &record, sizeof record);
  return failing(m, Failing::kGetTokenInfo) ? CKR_DEVICE_ERROR : CKR_OK;
}

CK_RV open_session(Module& m, CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE* session) {
  if (!m.initialized) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (!has_slot(m, slot)) {
    return CKR_SLOT_ID_INVALID;
  }
  if (session == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  if ((flags & CKF_SERIAL_SESSION) == 0) {
    return kParallelNotSupported;
  }
  if (playing(m, Row::kFailedOpenNamesForeign)) {
    *session = kForeignSession;
    return CKR_DEVICE_ERROR;
  }
  if (failing(m, Failing::kOpenSession)) {
    *session = m.next_session;  // a handle that names no session
    return CKR_DEVICE_ERROR;
  }
  *session = playing(m, Row::kAllOnesSession) ? kAllOnes : m.next_session++;
  m.sessions[*session] = Session{};
  return CKR_OK;
}

CK_RV close_session(Module& m, CK_SESSION_HANDLE handle) {
  Session* session = nullptr;
  if (const CK_RV rv = find_session(m, handle, &session); rv != CKR_OK) {
    return rv;
  }
  m.sessions.erase(handle);
  if (m.sessions.empty()) {
    m.login = Login::kNone;  // the last session of the application ends its login
  }
  return CKR_OK;
}

CK_RV session_info(Module& m, CK_SESSION_HANDLE handle, CK_SESSION_INFO* info) {
  Session* session = nullptr;
  if (const CK_RV rv = find_session(m, handle, &session); rv != CKR_OK) {
    return rv;
  }
  if (info == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  info->slotID = slots(m).front();
  info->state = user_logged_in(m) ? 1 : 0;  // CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION
  info->flags = CKF_SERIAL_SESSION;
  info->ulDeviceError = static_cast<CK_ULONG>(m.tries_left);
  return CKR_OK;
}

CK_RV login(Module& m, CK_SESSION_HANDLE handle, CK_USER_TYPE user, const CK_UTF8CHAR* pin,
            CK_ULONG pin_len) {
  if (high_code(m, HighCode::kLogin)) {
    return kAbove32;
  }
  if (high_code(m, HighCode::kLoginPinIncorrect)) {
    return kAbove32 | CKR_PIN_INCORRECT;
  }
  Session* session = nullptr;
  if (const CK_RV rv = find_session(m, handle, &session); rv != CKR_OK) {
    return rv;
  }
  if (user != CKU_USER) {
    return kUserTypeInvalid;
  }
  if (m.login == Login::kForeignSecurityOfficer) {
    return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  }
  if (m.login != Login::kNone) {
    return CKR_USER_ALREADY_LOGGED_IN;
  }
  if (m.tries_left <= 0) {
    return CKR_PIN_LOCKED;
  }
  if (pin == nullptr || std::string(pin, pin + pin_len) != kPin) {
    --m.tries_left;
    return m.tries_left <= 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  }
  m.tries_left = kTries;
  m.login = Login::kUser;
  return CKR_OK;
}

CK_RV logout(Module& m, CK_SESSION_HANDLE handle) {
  Session* session = nullptr;
  if (const CK_RV rv = find_session(m, handle, &session); rv != CKR_OK) {
    return rv;
  }
  if (m.login == Login::kNone) {
    return CKR_USER_NOT_LOGGED_IN;
  }
  m.login = Login::kNone;  // whoever was logged in
  return CKR_OK;
}

// The bytes of attribute `type` of `object`; false when it has none.
bool attribute_of(const Module& m, const Object& object, CK_ATTRIBUTE_TYPE type, Bytes* value) {
  switch (type) {
    case CKA_CLASS:
      value->resize(sizeof object.cls);
      std::memcpy(value->data(), &object.cls, sizeof object.cls);
      return true;
    case CKA_LABEL:
      value->assign(object.label.begin(), object.label.end());
      return true;
    case CKA_VALUE:
      *value = object.value;
      return object.cls == CKO_CERTIFICATE;
    case CKA_MODULUS:
      *value = modulus_of(m, object);
      return object.cls == CKO_PRIVATE_KEY;
    default:
      return false;
  }
}

// One attribute of a C_GetAttributeValue: its length (no buffer) or its value.
CK_RV read_attribute(const Module& m, const Object& object, CK_ATTRIBUTE& attribute) {
  Bytes value;
  if (!attribute_of(m, object, attribute.type, &value)) {
    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  const CK_ULONG extra = playing(m, Row::kLengthsClaimMore) ? 2 : 0;
  if (attribute.pValue == nullptr) {
    attribute.ulValueLen =
        playing(m, Row::kAttributeLengthLies) ? case_of(m, kLengthLies) : value.size() + extra;
    return CKR_OK;
  }
  if (attribute.ulValueLen < value.size()) {
    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  const std::size_t written = playing(m, Row::kValueShrinks) ? value.size() / 2 : value.size();
  std::copy(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(written),
            static_cast<CK_BYTE*>(attribute.pValue));
  attribute.ulValueLen =
      playing(m, Row::kLengthsPastBuffer) ? attribute.ulValueLen + 2 : written + extra;
  return CKR_OK;
}

CK_RV get_attribute_value(Module& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object_handle,
                          CK_ATTRIBUTE* templ, CK_ULONG count) {
  Session* session = nullptr;
  if (const CK_RV rv = find_session(m, handle, &session); rv != CKR_OK) {
    return rv;
  }
  Object object;
  if (!find_object(m, object_handle, &object)) {
    return CKR_OBJECT_HANDLE_INVALID;
  }
  if (templ == nullptr && count > 0) {
    return CKR_ARGUMENTS_BAD;
  }
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_RV one = read_attribute(m, object, templ[i]);
    rv = rv == CKR_OK ? one : rv;
  }
  if (rv == CKR_OK && high_code(m, HighCode::kGetAttributeValue)) {
    return kAbove32;
  }
  return rv == CKR_OK && failing(m, Failing::kGetAttributeValue) ? CKR_DEVICE_ERROR : rv;
}

// The search template's class and label; false for anything else.
bool read_template(const CK_ATTRIBUTE* templ, CK_ULONG count, Search* search) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& attribute = templ[i];
    if (attribute.type == CKA_CLASS && attribute.ulValueLen == sizeof(CK_OBJECT_CLASS) &&
        attribute.pValue != nullptr) {
      std::memcpy(&search->cls, attribute.pValue, sizeof search->cls);
    } else if (attribute.type == CKA_LABEL &&
               (attribute.pValue != nullptr || attribute.ulValueLen == 0)) {
      const auto* bytes = static_cast<const char*>(attribute.pValue);
      search->by_label = true;
      search->label.assign(bytes, bytes + attribute.ulValueLen);
    } else {
      return false;
    }
  }
  return true;
}

CK_RV find_objects_init(Module& m, CK_SESSION_HANDLE handle, const CK_ATTRIBUTE* templ,
                        CK_ULONG count) {
  Session* session = nullptr;
  if (const CK_RV rv = find_session(m, handle, &session); rv != CKR_OK) {
    return rv;
  }
  if (session->searching) {
    return CKR_OPERATION_ACTIVE;
  }
  if (templ == nullptr && count > 0) {
    return CKR_ARGUMENTS_BAD;
  }
  Search search;
  if (!read_template(templ, count, &search)) {
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  for (const Object& object : m.objects) {
    Object visible;
    if ((search.cls == kAllOnes || object.cls == search.cls) &&
        (!search.by_label || object.label == search.label) &&
        find_object(m, object.handle, &visible)) {
      search.matches.push_back(object.handle);
    }
  }
  session->searching = true;
  session->search = std::move(search);
  return CKR_OK;
}

// The first object of the searched class that the search did not match first: what a failed
// C_FindObjects leaves that looks like an answer.
CK_OBJECT_HANDLE another_object(const Module& m, const Search& search) {
  for (const Object& object : m.objects) {
    if (object.cls == search.cls &&
        (search.matches.empty() || object.handle != search.matches.front())) {
      return object.handle;
    }
  }
  return kAliceCert;
}

// What the row makes of a C_FindObjects that returned `*count` objects.
CK_RV lie_about_found(Module& m, Search& search, CK_OBJECT_HANDLE* objects, CK_ULONG max_count,
                      CK_ULONG* count) {
  if (failing(m, Failing::kFindObjects) && max_count > 0) {
    objects[0] = another_object(m, search);
    *count = 1;
    return CKR_DEVICE_ERROR;
  }
  if (playing(m, Row::kEndlessSearch) && !search.matches.empty() && max_count > 0) {
    objects[0] = search.matches.front();
    *count = 1;
  } else if (playing(m, Row::kStaleHandle) && *count == 0 && max_count > 0) {
    objects[0] = another_object(m, Search{search.cls, false, "", {}, 0});
  } else if (playing(m, Row::kSearchNeverRepeats) && *count == 0 && max_count > 0 &&
             search.cls == CKO_CERTIFICATE) {
    objects[0] = kFreshCerts + search.next++;
    *count = 1;
  } else if (playing(m, Row::kFindCountHuge) && *count > 0) {
    *count = case_of(m, kFindCounts);
  }
  return CKR_OK;
}

CK_RV find_objects(Module& m, CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE* objects,
                   CK_ULONG max_count, CK_ULONG* count) {
  Session* session = nullptr;
  if (const CK_RV rv = find_session(m, handle, &session); rv != CKR_OK) {
    return rv;
  }
  if (!session->searching) {
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (objects == nullptr || count == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  Search& search = session->search;
  *count = 0;
  while (*count < max_count && search.next < search.matches.size()) {
    objects[(*count)++] = search.matches[search.next++];
  }
  return lie_about_found(m, search, objects, max_count, count);
}

CK_RV find_objects_final(Module& m, CK_SESSION_HANDLE handle) {
  Session* session = nullptr;
  if (const CK_RV rv = find_session(m, handle, &session); rv != CKR_OK) {
    return rv;
  }
  if (!session->searching) {
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  session->searching = false;
  return CKR_OK;
}

CK_RV crypt_init(Module& m, Operation operation, CK_SESSION_HANDLE handle,
                 const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  Session* session = nullptr;
  if (const CK_RV rv = find_session(m, handle, &session); rv != CKR_OK) {
    return rv;
  }
  if (mechanism == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509) {
    return CKR_MECHANISM_INVALID;
  }
  Object object;
  if (!find_object(m, key, &object) || object.cls != CKO_PRIVATE_KEY) {
    return CKR_KEY_HANDLE_INVALID;
  }
  if (session->operation != Operation::kNone) {
    return CKR_OPERATION_ACTIVE;
  }
  session->operation = operation;
  session->mechanism = mechanism->mechanism;
  session->key = key;
  return CKR_OK;
}

// The modulus's length in significant bytes.
std::size_t significant_bytes(const Bytes& modulus) {
  std::size_t zeros = 0;
  while (zeros < modulus.size() && modulus[zeros] == 0) {
    ++zeros;
  }
  return modulus.size() - zeros;
}

// What the key makes of `in`: decryption gives each byte mixed with the key's tag, a signature
// fills the modulus's length. False (with the code in `*rv`) for input the key cannot take.
bool crypt_output(const Module& m, const Session& session, const Bytes& in, Bytes* out, CK_RV* rv) {
  Object key;
  (void)find_object(m, session.key, &key);
  if (session.operation == Operation::kDecrypt) {
    out->resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      (*out)[i] = in[i] ^ key.tag;
    }
    return true;
  }
  const std::size_t length = significant_bytes(modulus_of(m, key));
  const CK_ULONG overhead = session.mechanism == CKM_RSA_PKCS ? kPkcs1Overhead : 0;
  if (length == 0 || in.empty() || in.size() + overhead > length) {
    *rv = length == 0 ? CKR_KEY_SIZE_RANGE : CKR_DATA_LEN_RANGE;
    return false;
  }
  out->resize(length);
  for (std::size_t i = 0; i < length; ++i) {
    (*out)[i] = static_cast<std::uint8_t>(key.tag ^ in[i % in.size()] ^ (i & 0xFF));
  }
  return true;
}

CK_RV crypt(Module& m, Operation operation, CK_SESSION_HANDLE handle, const CK_BYTE* in,
            CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) {
  Session* session = nullptr;
  if (const CK_RV rv = find_session(m, handle, &session); rv != CKR_OK) {
    return rv;
  }
  if (session->operation != operation) {
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (in == nullptr || out_len == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  Bytes result;
  CK_RV refusal = CKR_OK;
  if (!crypt_output(m, *session, Bytes(in, in + in_len), &result, &refusal)) {
    session->operation = Operation::kNone;
    return refusal;
  }
  if (out == nullptr || *out_len < result.size()) {
    const bool asked = out == nullptr;
    *out_len = result.size();
    return asked ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  std::copy(result.begin(), result.end(), out);
  *out_len = result.size();
  session->operation = Operation::kNone;
  if (high_code(m, HighCode::kCrypt)) {
    return kAbove63;
  }
  const Failing failure = operation == Operation::kDecrypt ? Failing::kDecrypt : Failing::kSign;
  return failing(m, failure) ? CKR_DEVICE_ERROR : CKR_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The PKCS #11 entry points

HOSTILE_EXPORT CK_RV C_Initialize(CK_VOID_PTR /*init_args*/) {
  return entry([](Module& m) { return initialize(m); }, false);
}

HOSTILE_EXPORT CK_RV C_Finalize(CK_VOID_PTR reserved) {
  return entry([reserved](Module& m) { return finalize(m, reserved); });
}

HOSTILE_EXPORT CK_RV C_GetSlotList(CK_BBOOL /*token_present*/, CK_SLOT_ID_PTR list,
                                   CK_ULONG_PTR count) {
  return entry([list, count](Module& m) {
    if (!m.initialized) {
      return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    if (count == nullptr) {
      return CKR_ARGUMENTS_BAD;
    }
    return list == nullptr ? slot_count(m, count) : slot_list(m, list, count);
  });
}

HOSTILE_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_VOID_PTR info) {
  return entry([slot, info](Module& m) { return token_info(m, slot, info); });
}

HOSTILE_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR /*application*/,
                                   CK_NOTIFY /*notify*/, CK_SESSION_HANDLE_PTR session) {
  return entry([=](Module& m) { return open_session(m, slot, flags, session); });
}

HOSTILE_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
  return entry([session](Module& m) { return close_session(m, session); });
}

HOSTILE_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  return entry([session, info](Module& m) { return session_info(m, session, info); });
}

HOSTILE_EXPORT CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                             CK_ULONG pin_len) {
  return entry([=](Module& m) { return login(m, session, user, pin, pin_len); });
}

HOSTILE_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE session) {
  return entry([session](Module& m) { return logout(m, session); });
}

HOSTILE_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  return entry([=](Module& m) { return get_attribute_value(m, session, object, templ, count); });
}

HOSTILE_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ,
                                       CK_ULONG count) {
  return entry([=](Module& m) { return find_objects_init(m, session, templ, count); });
}

HOSTILE_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects,
                                   CK_ULONG max_count, CK_ULONG_PTR count) {
  return entry([=](Module& m) { return find_objects(m, session, objects, max_count, count); });
}

HOSTILE_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  return entry([session](Module& m) { return find_objects_final(m, session); });
}

HOSTILE_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                   CK_OBJECT_HANDLE key) {
  return entry(
      [=](Module& m) { return crypt_init(m, Operation::kDecrypt, session, mechanism, key); });
}

HOSTILE_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len,
                               CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  return entry(
      [=](Module& m) { return crypt(m, Operation::kDecrypt, session, in, in_len, out, out_len); });
}

HOSTILE_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                CK_OBJECT_HANDLE key) {
  return entry([=](Module& m) { return crypt_init(m, Operation::kSign, session, mechanism, key); });
}

HOSTILE_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len,
                            CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  return entry(
      [=](Module& m) { return crypt(m, Operation::kSign, session, in, in_len, out, out_len); });
}

HOSTILE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  static const CK_FUNCTION_LIST functions = [] {
    CK_FUNCTION_LIST made{};
    made.version = {2, 40};
    made.C_Initialize = C_Initialize;
    made.C_Finalize = C_Finalize;
    made.C_GetSlotList = C_GetSlotList;
    made.C_GetTokenInfo = C_GetTokenInfo;
    made.C_OpenSession = C_OpenSession;
    made.C_CloseSession = C_CloseSession;
    made.C_GetSessionInfo = C_GetSessionInfo;
    made.C_Login = C_Login;
    made.C_Logout = C_Logout;
    made.C_GetAttributeValue = C_GetAttributeValue;
    made.C_FindObjectsInit = C_FindObjectsInit;
    made.C_FindObjects = C_FindObjects;
    made.C_FindObjectsFinal = C_FindObjectsFinal;
    made.C_DecryptInit = C_DecryptInit;
    made.C_Decrypt = C_Decrypt;
    made.C_SignInit = C_SignInit;
    made.C_Sign = C_Sign;
    return made;
  }();
  if (list == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  if (!module().known_row) {
    return CKR_GENERAL_ERROR;
  }
  // The list's pointer is not const in PKCS #11; callers only read it.
  *list = const_cast<CK_FUNCTION_LIST*>(&functions);
  return CKR_OK;
}

// ---------------------------------------------------------------------------------------------
// For the tests

HOSTILE_EXPORT HostileStatus qorv_hostile_status() {
  Module& m = module();
  const std::lock_guard<std::mutex> lock(m.mutex);
  return {m.initialized ? 1u : 0u,
          m.sessions.size(),
          m.login != Login::kNone ? 1u : 0u,
          m.leaks,
          m.calls,
          row_entry(m.row).cases};
}

HOSTILE_EXPORT void qorv_hostile_select(std::uint32_t index) {
  Module& m = module();
  const std::lock_guard<std::mutex> lock(m.mutex);
  m.selected = index;
  m.armed = true;
}

HOSTILE_EXPORT const char* qorv_hostile_rows() {
  static const std::string names = [] {
    std::string joined;
    for (const RowEntry& entry : kRows) {
      joined += entry.name;
      joined += '\n';
    }
    return joined;
  }();
  return names.c_str();
}
