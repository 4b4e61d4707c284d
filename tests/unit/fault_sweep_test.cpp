// The fault sweep: every module call that an operation's success path makes is made to fail
// with each code of a wide set, and every call that returns a count or a length is made to
// answer with odd values. Each run must give the result that the operation defines for that
// failure, leave no session open and leave the module as the operation's teardown does.
// Then every call that only a failure path makes (a teardown step, a retry) is made to fail
// as a second fault. Every run fills the outputs of a failed call with garbage, and its
// journal must show each session it opened closed and each login it made logged out before
// its C_Finalize. Crashes, leaks and undefined behaviour show under the sanitizer build.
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
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "card/card_ops.h"
#include "card/search.h"
#include "engine/engine.h"
#include "test_support.h"
#include "token_double/allocation_edges.h"

// Called by the sanitizers just before they end the process; absent in the plain build.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using td::Fn;

constexpr const char* kPin = "735291";  // never to be seen in the log

// The reporter's table and beyond: codes it has no text for, one a module may answer for
// "already done", a vendor-defined one, one whose low 32 bits alone look like a known code,
// and one whose low 32 bits alone look like success.
constexpr CK_RV kCodes[] = {
    CKR_HOST_MEMORY,
    CKR_SLOT_ID_INVALID,
    CKR_GENERAL_ERROR,
    CKR_FUNCTION_FAILED,
    CKR_ARGUMENTS_BAD,
    CKR_DEVICE_ERROR,
    CKR_DEVICE_MEMORY,
    CKR_DEVICE_REMOVED,
    CKR_ENCRYPTED_DATA_INVALID,
    CKR_ENCRYPTED_DATA_LEN_RANGE,
    CKR_FUNCTION_CANCELED,
    CKR_OPERATION_NOT_INITIALIZED,
    CKR_PIN_INCORRECT,
    CKR_SESSION_CLOSED,
    CKR_SESSION_HANDLE_INVALID,
    CKR_USER_NOT_LOGGED_IN,
    CKR_BUFFER_TOO_SMALL,
    CKR_CRYPTOKI_NOT_INITIALIZED,
    CKR_CRYPTOKI_ALREADY_INITIALIZED,
    CKR_FUNCTION_REJECTED,
    CKR_VENDOR_DEFINED | 0x1,
    (CK_RV{1} << 32) | CKR_GENERAL_ERROR,
    CK_RV{1} << 32,
};

// Counts and lengths a module should never give, or gives only at the edges.
// 4096 is longer than any buffer of the success paths.
constexpr CK_ULONG kOddValues[] = {
    0,
    1,
    2,
    4096,
    0xFFFFFFFFu,
    CK_ULONG{1} << 32,
    (CK_ULONG{1} << 32) + 1,
    ~CK_ULONG{0},
    QORV_ALLOCATION_EDGES,
};

bool gives_count_or_length(Fn fn) {
  return fn == Fn::GetSlotList || fn == Fn::FindObjects || fn == Fn::GetAttributeValue ||
         fn == Fn::Decrypt || fn == Fn::Sign;
}

// One deviation from the success path: the nth call of `fn` fails with `value` as its code,
// or does its work and answers `value` as its count or length. nth 0 strikes no call.
struct Fault {
  Fn fn;
  int nth;
  bool answers;
  CK_ULONG value;
};
constexpr Fault kNoFault{Fn::Initialize, 0, false, CKR_OK};

bool fails(const Fault& fault, Fn fn) {
  return fault.nth > 0 && !fault.answers && fault.fn == fn;
}
bool answers(const Fault& fault, Fn fn) {
  return fault.nth > 0 && fault.answers && fault.fn == fn;
}

std::string describe(const Fault& fault) {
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
  void (*prepare)();     // fills the token for the success path
  std::string (*run)();  // runs the operation and describes its result
  Expected (*expect)(const Fault&);
};
void PrintTo(const Operation& operation, std::ostream* out) {
  *out << operation.name;
}

std::string code(int result) {
  return "result " + std::to_string(result);
}

// The calls with which engine_init brings the module up and opens a session.
bool opens_session(Fn fn) {
  return fn == Fn::Initialize || fn == Fn::GetSlotList || fn == Fn::OpenSession;
}

// Whether the session engine gets no session from `fault`, and the result a card operation
// then gets when it goes on with the all-ones handle: the module refuses it as a handle, or
// as a call to a module that was never initialised. [contract] that the operation is refused;
// [as implemented] that the all-ones handle goes on to the module (fixed by the design, see
// engine_init) and so which of the two codes the refusal carries.
bool leaves_no_session(const Fault& fault) {
  if (answers(fault, Fn::GetSlotList)) {
    return fault.value == 0;  // no token
  }
  // A list that grew after its count is asked for again, and then read.
  if (fails(fault, Fn::GetSlotList) && fault.nth == 2 && fault.value == CKR_BUFFER_TOO_SMALL) {
    return false;
  }
  return fault.nth > 0 && !fault.answers && opens_session(fault.fn);
}
int refusal_without_session(const Fault& fault) {
  const bool never_initialised = fails(fault, Fn::Initialize) &&
                                 fault.value != CKR_CRYPTOKI_NOT_INITIALIZED &&
                                 fault.value != CKR_CRYPTOKI_ALREADY_INITIALIZED;
  return static_cast<int>(never_initialised ? CKR_CRYPTOKI_NOT_INITIALIZED
                                            : CKR_SESSION_HANDLE_INVALID);
}
// A first slot count too large for memory: the engine cannot list the slots, or it can.
// [as implemented] either outcome is allowed.
bool may_fail_to_list_slots(const Fault& fault) {
  return answers(fault, Fn::GetSlotList) && fault.nth == 1 && fault.value >= 0xFFFFFFFFu;
}

// What every operation gives when the session engine fails it, whatever it does next: the
// refusal of the all-ones handle when no slot or session is had, the code of a refused login.
// `refused` describes an operation's result for a code. Sets the module state the teardown
// leaves. Returns false when the operation's own steps decide; a first slot count too large
// for memory already allows the refusal then.
bool expect_session_steps(const Fault& fault, std::string (*refused)(int), Expected* expected) {
  // A module that says it was initialised already is left initialised: the call did not
  // initialise it (when it then answers that it is not, the reporter initialises it).
  // [contract] a call leaves the module as it found it.
  expected->initialized_after =
      fails(fault, Fn::Finalize) ||
      (fails(fault, Fn::Initialize) && fault.value == CKR_CRYPTOKI_ALREADY_INITIALIZED);
  if (leaves_no_session(fault)) {
    expected->results = {refused(refusal_without_session(fault))};
    return true;
  }
  if (fails(fault, Fn::Login)) {
    expected->results = {refused(result_code(fault.value))};
    return true;
  }
  if (may_fail_to_list_slots(fault)) {
    expected->results = {refused(refusal_without_session(fault))};
  }
  return false;
}

Expected with_result(Expected expected, const std::string& result) {
  expected.results.push_back(result);
  return expected;
}

// The PIN check: the login's code, whatever else fails; it always tears down. [contract]: the
// card's code is the result, and a failing teardown step does not change it.
Expected expect_pin_check(const Fault& fault, int login_result) {
  Expected expected;
  if (expect_session_steps(fault, code, &expected)) {
    return expected;
  }
  return with_result(expected, code(login_result));
}

std::string run_pin_check() {
  return code(qorv_pkcs11_verify_pin(kPin, 6));
}

// The private-key operations: a key labelled "alice" with a 2048-bit modulus, 32 bytes of data.
constexpr const char* kAlias = "alice";
constexpr unsigned kDataBytes = 32;
constexpr unsigned kModulusBytes = 256;

void prepare_key() {
  td::token().pin = kPin;
  td::Bytes modulus(kModulusBytes, 0x5C);
  modulus[0] = 0xC1;
  td::add_private_key(kAlias, modulus);
}

std::string cipher_result(int result, unsigned length) {
  return code(result) + ", " + std::to_string(length) + " bytes";
}
std::string cipher_refused(int result) {
  return cipher_result(result, 0);
}

template <typename CardOperation>
std::string run_cipher(CardOperation operation, bool padding) {
  const td::Bytes data(kDataBytes, 0x42);
  unsigned char out[kMaxRsaBlockBytes] = {};
  unsigned int out_len = 0xDEAD;
  const int result = operation(kAlias, 5, data.data(), kDataBytes, kPin, 6, padding, out, &out_len);
  return cipher_result(result, out_len);
}

// The session, the login and the key lookup of both: a failed search, or one that finds
// nothing, is CKR_KEY_HANDLE_INVALID. False when the operation's own steps decide.
// [contract] a key not found is CKR_KEY_HANDLE_INVALID (Java sees 0x60); [as implemented]
// that a search the module refuses gives that code too instead of the module's own.
bool expect_key_steps(const Fault& fault, Expected* expected) {
  if (expect_session_steps(fault, cipher_refused, expected)) {
    return true;
  }
  if (fails(fault, Fn::FindObjectsInit) || fails(fault, Fn::FindObjects) ||
      (answers(fault, Fn::FindObjects) && fault.value == 0)) {
    expected->results = {cipher_refused(CKR_KEY_HANDLE_INVALID)};
    return true;
  }
  return false;
}

Expected expect_decrypt(const Fault& fault) {
  Expected expected;
  if (expect_key_steps(fault, &expected)) {
    return expected;
  }
  if (fails(fault, Fn::DecryptInit) || fails(fault, Fn::Decrypt)) {
    // [contract] the module's code, no output.
    return with_result(expected, cipher_refused(result_code(fault.value)));
  }
  if (answers(fault, Fn::Decrypt)) {
    // A plaintext longer than the ciphertext cannot be; the area holds no more. [contract]
    // such an answer is refused with no output; [as implemented] the code, and that a
    // shorter answer is taken as the plaintext's length.
    return with_result(expected, fault.value <= kDataBytes
                                     ? cipher_result(0, static_cast<unsigned>(fault.value))
                                     : cipher_refused(CKR_FUNCTION_FAILED));
  }
  return with_result(expected, cipher_result(0, kDataBytes));
}

// Encryption reads the modulus length (twice) before it signs. [as implemented] all of it:
// the two reads, and which code each odd answer gives (every one is a refusal, no output).
int modulus_read_result(const Fault& fault) {
  if (fault.nth > 0 && fault.fn == Fn::GetAttributeValue && !fault.answers) {
    return result_code(fault.value);
  }
  if (answers(fault, Fn::GetAttributeValue)) {
    if (fault.value == 0 || fault.value > 0x7FFFFFFF) {
      return static_cast<int>(CKR_FUNCTION_FAILED);  // no usable length
    }
    if (fault.nth == 1) {
      // A longer buffer gets the real modulus; a shorter one is too small for it.
      return fault.value >= kModulusBytes ? 0 : static_cast<int>(CKR_BUFFER_TOO_SMALL);
    }
    // The second read claims a length other than the buffer's: shorter is a modulus of that
    // many bytes, too short for the data; longer is more than was read.
    return static_cast<int>(fault.value < kModulusBytes ? CKR_DATA_LEN_RANGE : CKR_FUNCTION_FAILED);
  }
  return 0;
}

Expected expect_encrypt(const Fault& fault) {
  Expected expected;
  if (expect_key_steps(fault, &expected)) {
    return expected;
  }
  if (const int modulus = modulus_read_result(fault); modulus != 0) {
    return with_result(expected, cipher_refused(modulus));
  }
  if (fails(fault, Fn::SignInit)) {
    // [as implemented] a refused C_SignInit goes unheeded: C_Sign's refusal is the result.
    return with_result(expected, cipher_refused(CKR_OPERATION_NOT_INITIALIZED));  // C_Sign's
  }
  if (fails(fault, Fn::Sign)) {
    return with_result(expected, cipher_refused(result_code(fault.value)));  // [contract]
  }
  if (answers(fault, Fn::Sign)) {
    // [contract] the output is one whole block of the modulus's length or nothing;
    // [as implemented] the code of the refusal.
    return with_result(expected, fault.value == kModulusBytes
                                     ? cipher_result(0, kModulusBytes)
                                     : cipher_refused(CKR_FUNCTION_FAILED));
  }
  return with_result(expected, cipher_result(0, kModulusBytes));
}

// A key that must be authenticated for each use: the module refuses its first operation with
// CKR_USER_NOT_LOGGED_IN (before any work), the key's attribute is read, the operation is
// started again, the user logs in for it, and it is made again. `expect_one` is what the
// operation gives for a key without it, on the same fault; `attribute_read` numbers the
// attribute's read among the C_GetAttributeValue calls.
// [contract] a refused second Init or key login, or a refusal of the operation other than
// "not logged in", is the result; unless the attribute reads as one true byte the refusal
// stands (0x101); a fault of the second operation gives what one of the first would.
// [as implemented] that an odd count or length of the refused first operation goes unread.
void prepare_key_with_own_login() {
  prepare_key();
  td::token().objects.back().attributes[CKA_ALWAYS_AUTHENTICATE] = {CK_TRUE};
}

Expected expect_own_login(const Fault& fault, Fn init, Fn operation, int attribute_read,
                          Expected (*expect_one)(const Fault&)) {
  const auto refused_with = [expect_one](CK_RV rv) {
    Expected expected = expect_one(kNoFault);
    expected.results = {cipher_refused(result_code(rv))};
    return expected;
  };
  if (fault.nth == 0) {
    return expect_one(fault);
  }
  if (fault.fn == operation && fault.nth == 1) {
    return fault.answers || fault.value == CKR_USER_NOT_LOGGED_IN ? expect_one(kNoFault)
                                                                  : refused_with(fault.value);
  }
  if (fault.fn == Fn::GetAttributeValue && fault.nth == attribute_read) {
    return !fault.answers || fault.value != 1 ? refused_with(CKR_USER_NOT_LOGGED_IN)
                                              : expect_one(kNoFault);
  }
  if (fault.fn == init && fault.nth == 2 && !fault.answers) {
    return refused_with(fault.value);
  }
  if (fault.fn == operation && fault.nth == 2) {
    return expect_one({operation, 1, fault.answers, fault.value});
  }
  return expect_one(fault);  // the key's login is the second C_Login: its code, as the first's
}

// Token information: no session, no login; a record the caller cannot tell from a failed read
// except by its zeros. [contract] the token's record, or the zero record on any failure.
void prepare_token_info() {
  CK_TOKEN_INFO& info = td::token().info;
  std::memset(&info, 0x20, sizeof info.label);
  std::memcpy(info.label, "QORV", 4);
  info.flags = CKF_PROTECTED_AUTHENTICATION_PATH | 0x400;
  info.ulMaxPinLen = 8;
  info.hardwareVersion = {2, 1};
}

std::string run_token_info() {
  const CK_TOKEN_INFO info = qorv_pkcs11_get_token_info();
  const CK_TOKEN_INFO zero{};
  if (std::memcmp(&info, &td::token().info, sizeof info) == 0) {
    return "the token's record";
  }
  return std::memcmp(&info, &zero, sizeof info) == 0 ? "a zero record" : "another record";
}

Expected expect_token_info(const Fault& fault) {
  Expected expected;
  if (expect_session_steps(
          fault, [](int) { return std::string("a zero record"); }, &expected)) {
    return expected;
  }
  return with_result(expected,
                     fails(fault, Fn::GetTokenInfo) ? "a zero record" : "the token's record");
}

// A length past what any allocator gives: malloc of it fails everywhere.
constexpr CK_ULONG kNoMemoryHasIt = CK_ULONG{1} << 48;

// The certificate operations: two certificates, "alice" and "bob".
const td::Bytes kAliceValue = td::bytes_of("alice's certificate");

void prepare_certificates() {
  td::add_certificate("alice", kAliceValue);
  td::add_certificate("bob", td::bytes_of("bob's certificate"));
}

std::string run_aliases() {
  PKCS11_all_aliases_st* list = qorv_pkcs11_get_all_aliases();
  if (list == nullptr) {
    return "no list";
  }
  std::string labels;
  for (const PKCS11_all_aliases_st* node = list; node != nullptr; node = node->next) {
    labels += std::string(labels.empty() ? "" : ",") + node->alias;
  }
  free_alias_list(list);
  return labels;
}

// The enumeration keeps the labels read before a failure: what a failure of the nth
// C_GetAttributeValue leaves (reads 1 and 2 are alice's label, 3 and 4 bob's).
// [as implemented] that a partial list is kept rather than none.
std::string labels_before_read(int nth_read) {
  return nth_read <= 2 ? "no list" : "alice";
}

// [contract] the labels in the module's order when all goes well, no list when the search
// finds nothing or fails at its start; [as implemented] everything this gives for a failure
// or an odd count or length part way through.
Expected expect_aliases(const Fault& fault) {
  Expected expected;
  if (expect_session_steps(
          fault, [](int) { return std::string("no list"); }, &expected)) {
    return expected;
  }
  if (fails(fault, Fn::FindObjectsInit) ||
      (fault.nth == 1 && (fails(fault, Fn::FindObjects) || answers(fault, Fn::FindObjects)))) {
    const bool none = !answers(fault, Fn::FindObjects) || fault.value == 0;
    return with_result(expected, none ? "no list" : "alice,bob");
  }
  if (fault.fn == Fn::FindObjects) {
    // A later search step: a failure or a count of 0 ends the list there; a count past the
    // end gives the last handle again (the module leaves it as it was), which ends it too:
    // a search never yields one object twice. [contract]
    const std::string before = fault.nth == 2 ? "alice" : "alice,bob";
    if (fails(fault, Fn::FindObjects) || fault.value == 0) {
      return with_result(expected, before);
    }
    return with_result(expected, "alice,bob");
  }
  if (fails(fault, Fn::GetAttributeValue)) {
    return with_result(expected, labels_before_read(fault.nth));
  }
  if (answers(fault, Fn::GetAttributeValue)) {
    const bool length_read = fault.nth % 2 == 1;
    const std::string label = fault.nth <= 2 ? "alice" : "bob";
    if (length_read && fault.value >= label.size() && fault.value < kNoMemoryHasIt) {
      // A larger buffer gets the whole label, if the memory can be had.
      expected.results = {labels_before_read(fault.nth)};
      return with_result(expected, "alice,bob");
    }
    if (fault.value == 0 && length_read) {
      // No label: the certificate is passed over and the other one listed. [contract]
      return with_result(expected, fault.nth <= 2 ? "bob" : "alice");
    }
    if (fault.value == 0 || fault.value > label.size() || length_read) {
      return with_result(expected, labels_before_read(fault.nth));
    }
    // The second read claims fewer bytes: the label is cut to them. [as implemented]
    const std::string cut = label.substr(0, fault.value);
    return with_result(expected, fault.nth <= 2 ? cut + ",bob" : "alice," + cut);
  }
  return with_result(expected, "alice,bob");
}

std::string run_cert_chain() {
  PKCS11_CERT_BYTES* record = qorv_pkcs11_getCertChain("alice");
  if (record == nullptr) {
    return "no record";
  }
  const td::Bytes value(record->cert_data, record->cert_data + record->cert_len);
  const bool terminated = record->cert_data[record->cert_len] == 0;
  free_cert_bytes(record);
  if (!terminated) {
    return "a value without its zero byte";
  }
  return value == kAliceValue ? "alice's value"
                              : std::to_string(value.size()) + " bytes of alice's value";
}

// [contract] alice's whole value with its zero byte, or no record on any failure;
// [as implemented] what an odd count or length gives.
Expected expect_cert_chain(const Fault& fault) {
  Expected expected;
  if (expect_session_steps(
          fault, [](int) { return std::string("no record"); }, &expected)) {
    return expected;
  }
  const CK_ULONG size = kAliceValue.size();
  // Only a counted handle is read: with a count of 0 the read is made with the handle 0,
  // which the module refuses. [contract]
  if (fails(fault, Fn::FindObjectsInit) || fails(fault, Fn::FindObjects) ||
      fails(fault, Fn::GetAttributeValue) ||
      (answers(fault, Fn::FindObjects) && fault.value == 0)) {
    return with_result(expected, "no record");
  }
  if (answers(fault, Fn::GetAttributeValue)) {
    if (fault.nth == 1) {
      // A larger buffer gets the whole value if the memory can be had; a smaller one is too
      // small; a length past a signed 32-bit count is refused.
      if (fault.value >= size && fault.value <= 0x7FFFFFFF) {
        expected.results = {"no record"};
        return with_result(expected, "alice's value");
      }
      return with_result(expected, "no record");
    }
    if (fault.value == 0 || fault.value > size) {
      return with_result(expected, "no record");
    }
    return with_result(expected, std::to_string(fault.value) + " bytes of alice's value");
  }
  return with_result(expected, "alice's value");
}

// The private-key listing behind CardKeys.list: keys "alice" and "bob", each marked to sign and
// decrypt and not to need a login of its own.
void prepare_keys() {
  td::token().pin = kPin;
  for (const char* label : {"alice", "bob"}) {
    const CK_OBJECT_HANDLE key = td::add_private_key(label, td::Bytes(kModulusBytes, 0xC1));
    td::set_attribute(key, CKA_SIGN, {CK_TRUE});
    td::set_attribute(key, CKA_DECRYPT, {CK_TRUE});
    td::set_attribute(key, CKA_ALWAYS_AUTHENTICATE, {CK_FALSE});
  }
}

std::string keys_listed(int result, const std::string& keys) {
  return code(result) + ": " + keys;
}
std::string keys_refused(int result) {
  return keys_listed(result, "no list");
}

std::string run_key_list() {
  PrivateKeyNode* keys = reinterpret_cast<PrivateKeyNode*>(0x1);  // must be replaced
  const int result = qorv_pkcs11_list_private_keys(kPin, 6, &keys);
  if (keys == nullptr) {
    return result == 0 ? keys_listed(0, "") : keys_refused(result);  // no key, or none given
  }
  if (result != 0) {
    return keys_listed(result, "a list with its refusal");
  }
  std::string listed;
  for (const PrivateKeyNode* node = keys; node != nullptr; node = node->next) {
    char usage[8];
    (void)std::snprintf(usage, sizeof usage, "0x%02x", node->usage);
    listed += std::string(listed.empty() ? "" : ",") + node->label + " " + usage;
  }
  free_private_key_list(keys);
  return keys_listed(result, listed);
}

// Each key's reads: its label's length (1), its label (2), then CKA_SIGN, CKA_DECRYPT and
// CKA_ALWAYS_AUTHENTICATE (3 to 5); alice's are the reads 1 to 5, bob's 6 to 10.
constexpr int kReadsPerKey = 5;
struct KeyRead {
  const char* label;
  int read;  // 1 to kReadsPerKey
};
KeyRead key_read(int nth) {
  return {nth <= kReadsPerKey ? "alice" : "bob", (nth - 1) % kReadsPerKey + 1};
}

// Both keys as listed, the one `changed` names given `entry` instead ("" leaves it out).
std::string keys_with(const char* changed, const std::string& entry) {
  std::string listed;
  for (const char* label : {"alice", "bob"}) {
    const std::string item =
        std::strcmp(label, changed) == 0 ? entry : std::string(label) + " 0x03";
    if (!item.empty()) {
      listed += std::string(listed.empty() ? "" : ",") + item;
    }
  }
  return keys_listed(0, listed);
}

// A flag that the module does not answer with one byte is unknown: its bit moves up.
std::string flag_unknown(const char* label, int read) {
  const unsigned flags[] = {kKeySigns, kKeyDecrypts, kKeyAlwaysAuthenticates};
  const unsigned bit = flags[read - 3];
  const unsigned usage = ((kKeySigns | kKeyDecrypts) & ~bit) | (bit << kKeyUsageUnknownShift);
  char entry[32];
  (void)std::snprintf(entry, sizeof entry, "%s 0x%02x", label, usage);
  return keys_with(label, entry);
}

// [contract] both keys with what each may do; a refusal of the session's open, of the login,
// of the search or of a label's read is the result, with no list; a flag the module does not
// answer is unknown, not false; a key without a label is passed over. [as implemented] what
// an odd count or length gives.
Expected expect_key_list(const Fault& fault, int login_result) {
  Expected expected;
  if (fails(fault, Fn::OpenSession)) {
    // The module's own reason reaches the caller.
    (void)expect_session_steps(fault, keys_refused, &expected);
    expected.results = {keys_refused(result_code(fault.value))};
    return expected;
  }
  if (expect_session_steps(fault, keys_refused, &expected)) {
    return expected;
  }
  if (login_result != 0) {
    return with_result(expected, keys_refused(login_result));
  }
  const std::string both = keys_with("", "");
  if (fails(fault, Fn::FindObjectsInit) || fails(fault, Fn::FindObjects)) {
    return with_result(expected, keys_refused(result_code(fault.value)));
  }
  if (answers(fault, Fn::FindObjects)) {
    if (fault.value == 0) {  // the search ends there
      return with_result(expected, fault.nth == 1   ? keys_listed(0, "")
                                   : fault.nth == 2 ? keys_with("bob", "")
                                                    : both);
    }
    // One handle is read whatever the count. Past the end the module wrote none: the garbage
    // left in the handle names no object, and the module refuses its read.
    return with_result(expected, fault.nth <= 2 ? both : keys_refused(CKR_OBJECT_HANDLE_INVALID));
  }
  if (fault.fn != Fn::GetAttributeValue || fault.nth == 0) {
    return with_result(expected, both);
  }
  const KeyRead read = key_read(fault.nth);
  const std::string label = read.label;
  if (read.read >= 3) {
    const bool answered = answers(fault, Fn::GetAttributeValue) && fault.value == 1;
    return with_result(expected, answered ? both : flag_unknown(read.label, read.read));
  }
  if (!fault.answers) {
    return with_result(expected, keys_refused(result_code(fault.value)));
  }
  if (read.read == 1) {
    if (fault.value == 0) {  // no label: the key is passed over
      return with_result(expected, keys_with(read.label, ""));
    }
    if (fault.value < label.size()) {  // a buffer too small for the label
      return with_result(expected, keys_refused(CKR_BUFFER_TOO_SMALL));
    }
    // A label that would pass the listing's bound on all labels' bytes is not read: the
    // listing ends before it, with the keys read so far. [contract]
    const CK_ULONG read_before = read.label == std::string("alice") ? 0 : std::strlen("alice");
    if (fault.value > kMaxLabelBytes - read_before) {
      return with_result(expected, read_before == 0 ? keys_listed(0, "") : keys_with("bob", ""));
    }
    // A larger buffer gets the whole label.
    return with_result(expected, both);
  }
  // The label's read claims a length: none is no label, more than was read leaves the key
  // listed as one whose label cannot be read, fewer cut the label to them.
  if (fault.value == 0) {
    return with_result(expected, keys_with(read.label, ""));
  }
  if (fault.value > label.size()) {
    char unreadable[16];
    (void)std::snprintf(unreadable, sizeof unreadable, " 0x%02x",
                        kKeySigns | kKeyDecrypts | kKeyLabelUnreadable);
    return with_result(expected, keys_with(read.label, unreadable));
  }
  return with_result(expected, keys_with(read.label, label.substr(0, fault.value) + " 0x03"));
}

const Operation kOperations[] = {
    {"VerifyPinRightPin", "qorv_pkcs11_verify_pin (right PIN)", [] { td::token().pin = kPin; },
     run_pin_check, [](const Fault& fault) { return expect_pin_check(fault, 0); }},
    {"VerifyPinWrongPin", "qorv_pkcs11_verify_pin (wrong PIN)", [] { td::token().pin = "000000"; },
     run_pin_check,
     [](const Fault& fault) {
       return expect_pin_check(fault, static_cast<int>(CKR_PIN_INCORRECT));
     }},
    {"Decrypt", "qorv_pkcs11_decrypt", prepare_key,
     [] { return run_cipher(qorv_pkcs11_decrypt, true); }, expect_decrypt},
    {"DecryptRaw", "qorv_pkcs11_decrypt (raw)", prepare_key,
     [] { return run_cipher(qorv_pkcs11_decrypt, false); }, expect_decrypt},
    {"Encrypt", "qorv_pkcs11_encrypt", prepare_key,
     [] { return run_cipher(qorv_pkcs11_encrypt, true); }, expect_encrypt},
    {"EncryptRaw", "qorv_pkcs11_encrypt (raw)", prepare_key,
     [] { return run_cipher(qorv_pkcs11_encrypt, false); }, expect_encrypt},
    {"DecryptKeyWithItsOwnLogin", "qorv_pkcs11_decrypt (a key with its own login)",
     prepare_key_with_own_login, [] { return run_cipher(qorv_pkcs11_decrypt, true); },
     [](const Fault& fault) {
       return expect_own_login(fault, Fn::DecryptInit, Fn::Decrypt, 1, expect_decrypt);
     }},
    {"EncryptKeyWithItsOwnLogin", "qorv_pkcs11_encrypt (a key with its own login)",
     prepare_key_with_own_login, [] { return run_cipher(qorv_pkcs11_encrypt, true); },
     [](const Fault& fault) {
       return expect_own_login(fault, Fn::SignInit, Fn::Sign, 3, expect_encrypt);
     }},
    {"TokenInfo", "qorv_pkcs11_get_token_info", prepare_token_info, run_token_info,
     expect_token_info},
    {"Aliases", "qorv_pkcs11_get_all_aliases", prepare_certificates, run_aliases, expect_aliases},
    {"CertChain", "qorv_pkcs11_getCertChain", prepare_certificates, run_cert_chain,
     expect_cert_chain},
    {"ListPrivateKeys", "qorv_pkcs11_list_private_keys", prepare_keys, run_key_list,
     [](const Fault& fault) { return expect_key_list(fault, 0); }},
    {"ListPrivateKeysWrongPin", "qorv_pkcs11_list_private_keys (wrong PIN)",
     [] {
       prepare_keys();
       td::token().pin = "000000";
     },
     run_key_list,
     [](const Fault& fault) {
       return expect_key_list(fault, static_cast<int>(CKR_PIN_INCORRECT));
     }},
};

// Every fault of the set for every call of the success journal.
std::vector<Fault> faults_of(const std::vector<td::Call>& journal) {
  std::vector<Fault> faults;
  std::vector<int> seen(static_cast<int>(Fn::kCount), 0);
  for (const td::Call& call : journal) {
    const int nth = ++seen[static_cast<int>(call.fn)];
    for (const CK_RV rv : kCodes) {
      faults.push_back({call.fn, nth, false, rv});
    }
    if (gives_count_or_length(call.fn)) {
      for (const CK_ULONG value : kOddValues) {
        faults.push_back({call.fn, nth, true, value});
      }
    }
  }
  return faults;
}

// The codes of a second fault: a plain failure, a session gone, a module gone.
constexpr CK_RV kSecondCodes[] = {CKR_GENERAL_ERROR, CKR_SESSION_HANDLE_INVALID,
                                  CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DEVICE_REMOVED};

// Each call of a journal as (function, how many calls of it came before, with it).
std::vector<std::pair<Fn, int>> numbered(const std::vector<td::Call>& journal) {
  std::vector<std::pair<Fn, int>> calls;
  calls.reserve(journal.size());
  std::vector<int> seen(static_cast<int>(Fn::kCount), 0);
  for (const td::Call& call : journal) {
    calls.emplace_back(call.fn, ++seen[static_cast<int>(call.fn)]);
  }
  return calls;
}

// The second faults of a run: each call of its journal that the success path does not make
// fails with each code of kSecondCodes.
std::vector<Fault> second_faults(const std::vector<td::Call>& success,
                                 const std::vector<td::Call>& failure) {
  const std::vector<std::pair<Fn, int>> usual = numbered(success);
  std::vector<Fault> faults;
  for (const auto& [fn, nth] : numbered(failure)) {
    if (std::find(usual.begin(), usual.end(), std::make_pair(fn, nth)) != usual.end()) {
      continue;
    }
    for (const CK_RV rv : kSecondCodes) {
      faults.push_back({fn, nth, false, rv});
    }
  }
  return faults;
}

// [contract] What the journal of one call must show: every session the module gave is
// closed, and every login it accepted is logged out, before the call's last C_Finalize (or by
// its end, when it leaves the module initialised). Empty when so, else what is left.
std::string left_by_journal(const std::vector<td::Call>& journal) {
  std::size_t end = journal.size();
  for (std::size_t i = journal.size(); i > 0; --i) {
    if (journal[i - 1].fn == Fn::Finalize) {
      end = i - 1;
      break;
    }
  }
  std::vector<CK_SESSION_HANDLE> open;
  std::vector<CK_SESSION_HANDLE> logged_in;
  for (std::size_t i = 0; i < end; ++i) {
    const td::Call& call = journal[i];
    const CK_SESSION_HANDLE session = call.args.empty() ? 0 : call.args[0];
    if (call.fn == Fn::OpenSession && call.rv == CKR_OK) {
      open.push_back(call.opened);
    } else if (call.fn == Fn::CloseSession) {
      open.erase(std::remove(open.begin(), open.end(), session), open.end());
    } else if (call.fn == Fn::Login && call.rv == CKR_OK) {
      logged_in.push_back(session);
    } else if (call.fn == Fn::Logout) {
      logged_in.erase(std::remove(logged_in.begin(), logged_in.end(), session), logged_in.end());
    }
  }
  std::string left;
  for (const CK_SESSION_HANDLE session : open) {
    left += " session " + std::to_string(session) + " not closed;";
  }
  for (const CK_SESSION_HANDLE session : logged_in) {
    left += " login on session " + std::to_string(session) + " not logged out;";
  }
  return left;
}

// The run under way, named when a sanitizer ends the process in the middle of it.
std::string& current_run() {
  static std::string run;
  return run;
}
void name_current_run() {
  (void)std::fprintf(stderr, "fault sweep: the process ended during %s\n", current_run().c_str());
}

class FaultSweep : public CardTest, public ::testing::WithParamInterface<Operation> {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    hostlog::set_stream_enabled(false);  // thousands of runs; the capture keeps what counts
    if (__sanitizer_set_death_callback != nullptr) {
      __sanitizer_set_death_callback(name_current_run);
    }
  }
  void TearDown() override {
    hostlog::set_stream_enabled(true);
    CardTest::TearDown();
  }

  // Runs the operation on a fresh token, with the faults scripted. A failed call leaves
  // garbage in its outputs.
  static std::string run_once(const std::string& what, const Operation& operation,
                              std::initializer_list<const Fault*> faults) {
    current_run() = what;
    td::reset();
    clear_log();
    operation.prepare();
    td::lie(td::Lie::kGarbageOutputs);
    for (const Fault* fault : faults) {
      if (fault->answers) {
        td::answer(fault->fn, fault->value, fault->nth);
      } else {
        td::fail(fault->fn, fault->value, fault->nth);
      }
    }
    try {
      return operation.run();
    } catch (const std::exception& error) {  // would end the process at the JNI boundary
      ADD_FAILURE() << what << ": exception " << error.what();
      return "exception";
    }
  }

  // [contract] for every run: every session closed and every login logged out as the
  // journal shows them, and the PIN nowhere in the log.
  static void check_journal_and_log(const std::string& what) {
    EXPECT_EQ(left_by_journal(td::journal()), "") << what << ":";
    for (const hostlog::Record& record : hostlog::captured()) {
      ASSERT_EQ(record.text.find(kPin), std::string::npos) << what << ": PIN in the log";
    }
  }

  // [contract] for a run with one fault: besides, no session or login left in the module,
  // and the module as the teardown leaves it.
  static void check_state(const std::string& what, const Expected& expected) {
    check_journal_and_log(what);
    EXPECT_EQ(td::open_sessions(), 0) << what << ": a session is left open";
    EXPECT_FALSE(td::logged_in()) << what << ": the user is left logged in";
    EXPECT_EQ(td::initialized(), expected.initialized_after) << what << ": module state";
  }
};

TEST_P(FaultSweep, EveryFailureOfTheSuccessPathGivesItsResult) {
  const Operation& operation = GetParam();
  const std::string baseline =
      run_once(std::string(operation.name) + ": success path", operation, {});
  // A copy, since the next run's reset clears the double's journal.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const std::vector<td::Call> success = td::journal();
  const std::size_t calls = success.size();
  ASSERT_GT(calls, 0u);
  const std::vector<Fault> faults = faults_of(success);
  const Expected expected_baseline = operation.expect(kNoFault);
  EXPECT_EQ(baseline, expected_baseline.results.front()) << operation.name << ": success path";
  check_state(std::string(operation.name) + ": success path", expected_baseline);

  std::size_t second_runs = 0;
  for (const Fault& fault : faults) {
    const std::string what = std::string(operation.name) + ", " + describe(fault);
    const std::string result = run_once(what, operation, {&fault});
    const Expected expected = operation.expect(fault);
    EXPECT_THAT(result, ::testing::AnyOfArray(expected.results)) << what;
    check_state(what, expected);
    // The second faults may change the result; what must hold is the journal's.
    for (const Fault& second : second_faults(success, td::journal())) {
      const std::string both = what + ", then " + describe(second);
      (void)run_once(both, operation, {&fault, &second});
      check_journal_and_log(both);
      ++second_runs;
    }
  }
  std::printf("[ sweep    ] %s: %zu runs over %zu calls, %zu more with a second fault\n",
              operation.name, faults.size() + 1, calls, second_runs);
}

// [contract] a call finalises only a module that it initialised: one that refuses every
// C_Initialize, the reporter's repair included, gets no C_Finalize from the teardown, which
// would end the module of a user that initialised it meanwhile. The result is that of the
// first C_Initialize refused.
TEST_P(FaultSweep, AModuleThatNeverInitialisesIsNeverFinalised) {
  const Operation& operation = GetParam();
  for (const CK_RV refusal : {CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_DEVICE_REMOVED}) {
    const Fault first{Fn::Initialize, 1, false, refusal};
    const std::string what = std::string(operation.name) + ", every " + describe(first);
    td::reset();
    clear_log();
    operation.prepare();
    td::fail_always(Fn::Initialize, refusal);
    EXPECT_THAT(operation.run(), ::testing::AnyOfArray(operation.expect(first).results)) << what;
    EXPECT_EQ(td::count(Fn::Finalize), 0) << what;
    EXPECT_FALSE(td::initialized()) << what;
    check_journal_and_log(what);
  }
}

INSTANTIATE_TEST_SUITE_P(CardOperations, FaultSweep, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           return std::string(info.param.id);
                         });

}  // namespace
