// The fault sweep's rows and what each operation must give for each fault.
#include "fault_sweep_oracle.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card/card_ops.h"
#include "card/held_steps.h"
#include "card/search.h"
#include "engine/engine.h"
#include "test_support.h"

namespace fault_sweep {
namespace {

using td::Fn;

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

CK_OBJECT_HANDLE add_key() {
  td::token().pin = kPin;
  td::Bytes modulus(kModulusBytes, 0x5C);
  modulus[0] = 0xC1;
  return td::add_private_key(kAlias, modulus);
}
void prepare_key() {
  (void)add_key();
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

// CardKeys.transform: the same operations with the key's own login sending a PIN of its own,
// not the user's, and telling which login the module refused. The key's own PIN is set on the
// token, so a key login that sent the user's PIN instead is refused on the success path.

void prepare_key_with_own_pin() {
  const CK_OBJECT_HANDLE key = add_key();
  td::set_attribute(key, CKA_ALWAYS_AUTHENTICATE, {CK_TRUE});
  td::set_own_pin(key, kKeyPin);
}

const char* login_named(RefusedLogin refused) {
  switch (refused) {
    case RefusedLogin::kUser:
      return ", the user's login refused";
    case RefusedLogin::kKey:
      return ", the key's login refused";
    case RefusedLogin::kNone:
      break;
  }
  return "";
}

template <typename CardOperation>
std::string run_with_pins(CardOperation operation) {
  const td::Bytes data(kDataBytes, 0x42);
  unsigned char out[kMaxRsaBlockBytes] = {};
  unsigned int out_len = 0xDEAD;
  RefusedLogin refused = RefusedLogin::kNone;
  const int result = operation(kAlias, 5, data.data(), kDataBytes, {kPin, 6, kKeyPin, 6}, true, out,
                               &out_len, &refused);
  return cipher_result(result, out_len) + login_named(refused);
}

// [contract] what the operation gives for a key with its own login, and which login was
// refused: the user's when the session's login (the first C_Login) failed or had no session to
// log in on, the key's when the second C_Login failed.
Expected expect_with_pins(const Fault& fault, const Expected& one) {
  const bool user_refused = leaves_no_session(fault) || may_fail_to_list_slots(fault) ||
                            (fails(fault, Fn::Login) && fault.nth == 1);
  const bool key_refused = fails(fault, Fn::Login) && fault.nth == 2;
  Expected expected = one;
  for (std::string& result : expected.results) {
    if (result.rfind(code(0) + ",", 0) != 0) {  // a refusal
      result += user_refused  ? login_named(RefusedLogin::kUser)
                : key_refused ? login_named(RefusedLogin::kKey)
                              : "";
    }
  }
  return expected;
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
void mark_signs_and_decrypts(CK_OBJECT_HANDLE key) {
  td::set_attribute(key, CKA_SIGN, {CK_TRUE});
  td::set_attribute(key, CKA_DECRYPT, {CK_TRUE});
  td::set_attribute(key, CKA_ALWAYS_AUTHENTICATE, {CK_FALSE});
}

void prepare_keys() {
  td::token().pin = kPin;
  for (const char* label : {"alice", "bob"}) {
    mark_signs_and_decrypts(td::add_private_key(label, td::Bytes(kModulusBytes, 0xC1)));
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

// The held session: the open as an operation of its own, or one open in the row's preparation
// (which no fault strikes), then the operation and the close. A key "alice" of 2048 bits, an
// RSA key that signs and decrypts, and no certificate.
void prepare_held_key() {
  const CK_OBJECT_HANDLE key = add_key();
  CK_ULONG rsa = CKK_RSA;
  td::Bytes key_type(sizeof rsa);
  std::memcpy(key_type.data(), &rsa, sizeof rsa);
  td::set_attribute(key, CKA_KEY_TYPE, key_type);
  mark_signs_and_decrypts(key);
}

std::uint64_t& held_handle() {
  static std::uint64_t handle = 0;
  return handle;
}

void prepare_held() {
  prepare_held_key();
  HeldContents contents;
  held_handle() = 0;
  (void)held_session_open(kPin, 6, &held_handle(), &contents);
}

std::string held_result(const HeldOutcome& outcome, unsigned length) {
  return "status " + std::to_string(static_cast<int>(outcome.status)) + ", " +
         cipher_result(outcome.result, length);
}
std::string held_refused(CK_RV rv) {
  return held_result({HeldStatus::kRefused, result_code(rv)}, 0);
}

using HeldOperation = HeldOutcome (*)(std::uint64_t, std::size_t, const unsigned char*, CK_ULONG,
                                      bool, const char*, CK_ULONG, unsigned char*, unsigned int*);

// The result of a held operation, and whether its output is the start of what the key writes
// (`fn`: Fn::Sign or Fn::Decrypt).
std::string run_held(HeldOperation operation, Fn fn, unsigned in_len) {
  const td::Bytes data(in_len, 0x42);
  unsigned char out[kMaxRsaBlockBytes] = {};
  unsigned int out_len = 0xDEAD;
  const HeldOutcome outcome =
      operation(held_handle(), 0, data.data(), in_len, true, kPin, 6, out, &out_len);
  (void)held_session_close(held_handle());
  const td::Bytes written = td::key_output(fn, td::token().objects.front(), data);
  const bool right = out_len <= written.size() && std::equal(out, out + out_len, written.begin());
  return held_result(outcome, out_len) + (right ? "" : ", not the key's output");
}

// The codes that tell the held session that the card or its session went away: it opens afresh
// and makes the operation once more. [contract] for the codes of a card gone; [as implemented]
// which others it takes so.
bool held_card_went_away(CK_RV rv) {
  switch (rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_DEVICE_ERROR:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
    case CKR_GENERAL_ERROR:
    case CKR_USER_NOT_LOGGED_IN:  // for a key that needs no login of its own
      return true;
    default:
      return false;
  }
}

// [contract] the operation's output, or its refusal with the module's code and no output; a
// card gone is opened afresh and the operation made again; the close's own faults change
// nothing but that the module stays initialised when C_Finalize fails. [as implemented] that
// an Init refused is the result (the operation is not made) and the codes taken for a card gone.
Expected expect_held(const Fault& fault, Fn init, Fn operation, unsigned done_bytes,
                     bool (*fits)(CK_ULONG)) {
  Expected expected;
  expected.initialized_after = fails(fault, Fn::Finalize) && fault.nth == 1;
  const std::string done = held_result({HeldStatus::kDone, 0}, done_bytes);
  if (fault.nth == 1 && !fault.answers && (fault.fn == init || fault.fn == operation)) {
    return with_result(expected,
                       held_card_went_away(fault.value) ? done : held_refused(fault.value));
  }
  if (answers(fault, operation) && fault.nth == 1) {
    return with_result(expected, fits(fault.value) ? held_result({HeldStatus::kDone, 0},
                                                                 static_cast<unsigned>(fault.value))
                                                   : held_refused(CKR_FUNCTION_FAILED));
  }
  return with_result(expected, done);
}

// The held session's open, and its close after it: what it read of the key, or its refusal.
std::string opened_keys(const HeldOutcome& outcome, const std::string& keys) {
  return "status " + std::to_string(static_cast<int>(outcome.status)) + ", " +
         code(outcome.result) + ": " + keys;
}
std::string open_refused(HeldStatus status, CK_RV rv) {
  return opened_keys({status, result_code(rv)}, "no keys");
}

std::string run_held_open() {
  std::uint64_t handle = 0;
  HeldContents contents;
  const HeldOutcome outcome = held_session_open(kPin, 6, &handle, &contents);
  std::string keys;
  for (std::size_t i = 0; i < contents.key_count; ++i) {
    const HeldKey& key = contents.keys[i];
    const std::string label(reinterpret_cast<const char*>(key.label.bytes.get()), key.label.size);
    char usage[48];
    (void)std::snprintf(usage, sizeof usage, " 0x%02x, %lu bytes of modulus", key.usage,
                        static_cast<unsigned long>(key.modulus.size));
    keys += (keys.empty() ? "" : ",") + label + usage;
  }
  if (contents.certificate_count != 0) {
    keys += ", certificates";
  }
  if (outcome.status == HeldStatus::kDone) {
    (void)held_session_close(handle);
  } else if (contents.key_count != 0) {
    keys += ", contents left with the refusal";
  }
  return opened_keys(
      outcome, contents.key_count == 0 && outcome.status != HeldStatus::kDone ? "no keys" : keys);
}

// Whether `rv` tells the open that no card is there: the codes of a card gone, or no slot.
bool no_card_to_open(CK_RV rv) {
  return held_card_went_away(rv) && rv != CKR_USER_NOT_LOGGED_IN;
}
bool slot_without_card(CK_RV rv) {
  return no_card_to_open(rv) || rv == CKR_SLOT_ID_INVALID;
}

// The key as the open reads it when all goes well, or with its usage or modulus as given.
std::string alice_read(unsigned usage = kKeySigns | kKeyDecrypts, CK_ULONG modulus = kModulusBytes,
                       const std::string& label = kAlias) {
  char entry[64];
  (void)std::snprintf(entry, sizeof entry, "%s 0x%02x, %lu bytes of modulus", label.c_str(), usage,
                      static_cast<unsigned long>(modulus));
  return opened_keys({HeldStatus::kDone, 0}, entry);
}
std::string open_without_keys() {
  return opened_keys({HeldStatus::kDone, 0}, "");
}

// The reads of the key: its label's length and value (1, 2), its type (3), its three flags (4 to
// 6), its CKA_ID's length (7, which the key lacks), its modulus's length and value (8, 9).
// [contract] a refused read of the label, the identifier or the modulus refuses the open, a code
// of a card gone as the card's absence; a flag not answered is unknown; a key without a label is
// left out. [as implemented] what each odd length gives.
std::string expect_key_read(const Fault& fault) {
  const int nth = fault.nth;
  if (!fault.answers) {
    if (nth == 3) {
      return alice_read();  // no type: taken at its modulus's word
    }
    if (nth >= 4 && nth <= 6) {
      const unsigned bit = 1U << (nth - 4);
      return alice_read(((kKeySigns | kKeyDecrypts) & ~bit) | (bit << kKeyUsageUnknownShift));
    }
    return open_refused(
        no_card_to_open(fault.value) ? HeldStatus::kCardAbsent : HeldStatus::kRefused, fault.value);
  }
  const CK_ULONG value = fault.value;
  const bool none = value == 0 || value == ~CK_ULONG{0};
  switch (nth) {
    case 1:  // a label's length: none, past the labels' bound, too short, or room enough
      if (none || value > kMaxLabelBytes) {
        return open_without_keys();
      }
      return value < std::strlen(kAlias) ? open_refused(HeldStatus::kRefused, CKR_BUFFER_TOO_SMALL)
                                         : alice_read();
    case 2:  // the label's value: none, more than was read, or fewer bytes that cut it
      if (none) {
        return open_without_keys();
      }
      return value > std::strlen(kAlias) ? open_refused(HeldStatus::kRefused, CKR_FUNCTION_FAILED)
                                         : alice_read(kKeySigns | kKeyDecrypts, kModulusBytes,
                                                      std::string(kAlias).substr(0, value));
    case 4:
    case 5:
    case 6: {
      const unsigned bit = 1U << (nth - 4);
      return value == 1
                 ? alice_read()
                 : alice_read(((kKeySigns | kKeyDecrypts) & ~bit) | (bit << kKeyUsageUnknownShift));
    }
    case 8:  // the modulus's length: none, past the open's bound, too short, or room enough
      if (none) {
        return alice_read(kKeySigns | kKeyDecrypts, 0);
      }
      if (value > kMaxHeldBytes - std::strlen(kAlias)) {
        return open_without_keys();
      }
      return value < kModulusBytes ? open_refused(HeldStatus::kRefused, CKR_BUFFER_TOO_SMALL)
                                   : alice_read();
    case 9:  // the modulus's value
      if (none) {
        return alice_read(kKeySigns | kKeyDecrypts, 0);
      }
      return value > kModulusBytes ? open_refused(HeldStatus::kRefused, CKR_FUNCTION_FAILED)
                                   : alice_read(kKeySigns | kKeyDecrypts, value);
    default:  // the type's and the identifier's odd lengths read as none
      return alice_read();
  }
}

// [contract] the key read whole, or a refusal with the module's code and the module as the open
// found it: the PIN's refusal as such, a card gone as its absence; a slot count of 0 is no card;
// the close's faults change nothing but that a failed C_Finalize leaves the module initialised.
// [as implemented] which of the search's odd counts end it and which read a handle not given.
Expected expect_held_open(const Fault& fault) {
  Expected expected;
  // A module that says it was initialised already is left so, as the per-call operations
  // leave it; it is not, so no slot is listed.
  const bool said_initialised =
      fails(fault, Fn::Initialize) && fault.value == CKR_CRYPTOKI_ALREADY_INITIALIZED;
  expected.initialized_after = fails(fault, Fn::Finalize) || said_initialised;
  if (leaves_no_session(fault) && fault.fn != Fn::OpenSession) {
    if (fails(fault, Fn::Initialize) && !said_initialised) {
      return with_result(expected,
                         open_refused(slot_without_card(fault.value) ? HeldStatus::kCardAbsent
                                                                     : HeldStatus::kRefused,
                                      fault.value));
    }
    return with_result(expected, open_refused(HeldStatus::kCardAbsent, CKR_TOKEN_NOT_PRESENT));
  }
  if (may_fail_to_list_slots(fault)) {
    expected.results = {open_refused(HeldStatus::kCardAbsent, CKR_TOKEN_NOT_PRESENT)};
  }
  if (fails(fault, Fn::OpenSession)) {
    return with_result(expected,
                       open_refused(slot_without_card(fault.value) ? HeldStatus::kCardAbsent
                                                                   : HeldStatus::kRefused,
                                    fault.value));
  }
  if (fails(fault, Fn::Login)) {
    const auto low = static_cast<CK_RV>(static_cast<unsigned>(result_code(fault.value)));
    const HeldStatus status = low == CKR_PIN_INCORRECT ? HeldStatus::kPinRefused
                              : slot_without_card(low) ? HeldStatus::kCardAbsent
                                                       : HeldStatus::kRefused;
    return with_result(expected, open_refused(status, fault.value));
  }
  if (fails(fault, Fn::GetTokenInfo) || fails(fault, Fn::FindObjectsInit) ||
      fails(fault, Fn::FindObjects)) {
    return with_result(expected, open_refused(no_card_to_open(fault.value) ? HeldStatus::kCardAbsent
                                                                           : HeldStatus::kRefused,
                                              fault.value));
  }
  if (fails(fault, Fn::FindObjectsFinal) && fault.nth == 1) {
    // The key search left active: the module refuses the certificates' search.
    return with_result(expected, open_refused(HeldStatus::kRefused, CKR_OPERATION_ACTIVE));
  }
  if (answers(fault, Fn::FindObjects)) {
    // The first search's first answer: no key, or the one handle written whatever the count.
    // Past a search's end the module wrote no handle: the garbage left names no object.
    if (fault.nth == 1) {
      return with_result(expected, fault.value == 0 ? open_without_keys() : alice_read());
    }
    return with_result(
        expected, fault.value == 0 ? alice_read()
                                   : open_refused(HeldStatus::kRefused, CKR_OBJECT_HANDLE_INVALID));
  }
  if (fault.fn == Fn::GetAttributeValue && fault.nth > 0) {
    return with_result(expected, expect_key_read(fault));
  }
  return with_result(expected, alice_read());
}

// Signing's output is as long as the modulus; decryption's at most its input.
bool signature_fits(CK_ULONG length) {
  return length == kModulusBytes;
}
bool plaintext_fits(CK_ULONG length) {
  return length <= kModulusBytes;
}

}  // namespace

const std::vector<Operation>& operations() {
  static const std::vector<Operation> rows = {
      {"VerifyPinRightPin", "qorv_pkcs11_verify_pin (right PIN)", [] { td::token().pin = kPin; },
       run_pin_check, [](const Fault& fault) { return expect_pin_check(fault, 0); }},
      {"VerifyPinWrongPin", "qorv_pkcs11_verify_pin (wrong PIN)",
       [] { td::token().pin = "000000"; }, run_pin_check,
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
      {"TransformDecrypt", "qorv_pkcs11_decrypt_with_pins (the key's own PIN)",
       prepare_key_with_own_pin, [] { return run_with_pins(qorv_pkcs11_decrypt_with_pins); },
       [](const Fault& fault) {
         return expect_with_pins(
             fault, expect_own_login(fault, Fn::DecryptInit, Fn::Decrypt, 1, expect_decrypt));
       }},
      {"TransformEncrypt", "qorv_pkcs11_encrypt_with_pins (the key's own PIN)",
       prepare_key_with_own_pin, [] { return run_with_pins(qorv_pkcs11_encrypt_with_pins); },
       [](const Fault& fault) {
         return expect_with_pins(
             fault, expect_own_login(fault, Fn::SignInit, Fn::Sign, 3, expect_encrypt));
       }},
      {"HeldOpen", "held_session_open", prepare_held_key, run_held_open, expect_held_open},
      {"HeldSign", "held_session_sign", prepare_held,
       [] { return run_held(held_session_sign, Fn::Sign, kDataBytes); },
       [](const Fault& fault) {
         return expect_held(fault, Fn::SignInit, Fn::Sign, kModulusBytes, signature_fits);
       }},
      {"HeldDecrypt", "held_session_decrypt", prepare_held,
       [] { return run_held(held_session_decrypt, Fn::Decrypt, kModulusBytes); },
       [](const Fault& fault) {
         return expect_held(fault, Fn::DecryptInit, Fn::Decrypt, kModulusBytes, plaintext_fits);
       }},
      {"HeldClose", "held_session_close", prepare_held,
       [] {
         const HeldOutcome closed = held_session_close(held_handle());
         return held_result(closed, 0);
       },
       [](const Fault& fault) {
         Expected expected;
         expected.initialized_after = fails(fault, Fn::Finalize);
         return with_result(expected, held_result({HeldStatus::kDone, 0}, 0));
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
  return rows;
}

}  // namespace fault_sweep
