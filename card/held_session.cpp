#include <cstring>

#include "base/arrays.h"
#include "held_steps.h"
#include "operation_steps.h"

namespace {

constexpr const char* kName = "held_session";

// What an operation of the held session needs of a key: the handle in the current session
// (0 after a fresh open, until the key is found again), and what finds it again.
struct KeyRef {
  HeldBytes label;
  HeldBytes modulus;
  HeldBytes ec_params;
  HeldBytes certificate;  // the DER of its certificate, which a card shows before the login
  CK_ULONG key_type = ~CK_ULONG{0};
  CK_ULONG curve_bytes = 0;  // an EC key's curve size; 0 for a curve not named
  unsigned usage = 0;
  CK_OBJECT_HANDLE handle = 0;
};

bool is_ec(const KeyRef& key) {
  return key.key_type == CKK_EC;
}

// One held session. `module.session` is kNoHandle once the session was dropped (the card went
// away): the next operation opens afresh.
struct Held {
  HeldModule module;
  unsigned char serial[16] = {};
  std::unique_ptr<KeyRef[]> keys;
  std::size_t key_count = 0;
};

// The live held sessions, by their handles. Static storage without destructors, so a thread
// still in a call at the process's exit finds it in place. A handle is a counter that never
// repeats with its entry's index in the low bits: a closed or made-up handle matches no entry.
constexpr std::size_t kMaxHeld = 16;
constexpr unsigned kIndexBits = 4;
static_assert(kMaxHeld == std::size_t{1} << kIndexBits, "an entry's index fills the low bits");
struct Entry {
  std::uint64_t handle;
  Held* held;
};
Entry g_held[kMaxHeld];
std::uint64_t g_opened = 0;

// The held session of `handle`, or null; with the card lock held.
Held* find_held(std::uint64_t handle) {
  const Entry& entry = g_held[handle & (kMaxHeld - 1)];
  return handle != 0 && entry.handle == handle ? entry.held : nullptr;
}

// The codes that say the card, the reader or the session is gone, so that a fresh open may
// find the card again.
bool card_gone(CK_RV rv) {
  switch (rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_DEVICE_ERROR:
    case CKR_CRYPTOKI_NOT_INITIALIZED:  // another user of the module finalised it
    // OpenSC answers so for a card that left its reader until pcscd has seen it go, and the
    // slot is listed with its token until then.
    case CKR_GENERAL_ERROR:
      return true;
    default:
      return false;
  }
}

HeldOutcome outcome(HeldStatus status, CK_RV rv) {
  return {status, result_code(rv)};
}

// Whether the open's failure `rv` means that no card is there to open.
bool no_card(CK_RV rv) {
  return card_gone(rv) || rv == CKR_SLOT_ID_INVALID;
}

// The module, the slot and a session, or the refusal of one of them with the module left as
// it was found.
HeldOutcome hold(HeldModule* module) {
  const CK_RV rv = engine_hold(module);
  if (rv != CKR_OK) {
    return outcome(no_card(rv) ? HeldStatus::kCardAbsent : HeldStatus::kRefused, rv);
  }
  return {HeldStatus::kDone, 0};
}

// The login of a fresh session, which must check the PIN: a login found made by another user
// is refused, and not logged out. A refused login lets go of the module.
HeldOutcome log_in(HeldModule* module, const char* pin, CK_ULONG pin_len) {
  const int login = engine_login(module->session, pin, pin_len);
  if (login == 0) {
    module->logged_in = true;
    return {HeldStatus::kDone, 0};
  }
  QLOGE("%s: Error: the login was refused: 0x%08x", kName, static_cast<unsigned>(login));
  log_login_refusal(kName, module->session, login);
  engine_release(module);
  const auto code = static_cast<CK_RV>(static_cast<unsigned>(login));
  if (refusal_of_the_pin(code)) {
    return {HeldStatus::kPinRefused, login};
  }
  return {no_card(code) ? HeldStatus::kCardAbsent : HeldStatus::kRefused, login};
}

// The keys an operation needs, taken from what the open read.
bool take_keys(const HeldContents& contents, Held* held) {
  held->keys = new_array<KeyRef>(contents.key_count);
  if (!held->keys) {
    return false;
  }
  held->key_count = contents.key_count;
  for (std::size_t i = 0; i < contents.key_count; ++i) {
    const HeldKey& key = contents.keys[i];
    KeyRef& ref = held->keys[i];
    const HeldCertificate* certificate = certificate_of(contents, key);
    if (!copy_held_bytes(key.label, &ref.label) || !copy_held_bytes(key.modulus, &ref.modulus) ||
        !copy_held_bytes(key.ec_params, &ref.ec_params) ||
        (certificate != nullptr && !copy_held_bytes(certificate->value, &ref.certificate))) {
      return false;
    }
    ref.key_type = key.key_type;
    ref.curve_bytes = ec_curve_bytes(key.ec_params.bytes.get(), key.ec_params.size);
    ref.usage = key.usage;
    ref.handle = key.handle;
  }
  return true;
}

// A free entry for a new held session, or null when every entry is in use.
Entry* free_entry() {
  for (Entry& entry : g_held) {
    if (entry.held == nullptr) {
      return &entry;
    }
  }
  return nullptr;
}

// Enters `held` in the table; its handle, or 0 when the table is full.
std::uint64_t enter(Held* held) {
  Entry* entry = free_entry();
  if (entry == nullptr) {
    return 0;
  }
  const auto index = static_cast<std::uint64_t>(entry - g_held);
  entry->handle = (++g_opened << kIndexBits) | index;
  entry->held = held;
  return entry->handle;
}

// Drops the session of a card that went away: what it opened is let go as the one rule says
// (the logout and close the module will refuse), and the keys are to be found again.
void drop(Held* held, CK_RV why) {
  QLOGW("%s: the card or its session went away (0x%08x), the session is dropped", kName,
        static_cast<unsigned>(why));
  engine_release(&held->module);
  for (std::size_t i = 0; i < held->key_count; ++i) {
    held->keys[i].handle = 0;
  }
}

// Whether the card there now is the one the session opened, as far as a card shows before
// the login: the same serial number, and the certificate of the key about to be used (when it
// has one). So a PIN goes to no other card, even one that shares the serial number.
HeldOutcome same_card(const Held& held, const KeyRef& key) {
  unsigned char serial[16] = {};
  CK_RV rv = read_token_serial(held.module.slot, serial);
  bool same = rv == CKR_OK && std::memcmp(serial, held.serial, sizeof serial) == 0;
  if (same && key.certificate.size != 0) {
    rv = find_certificate(held.module.session, key.certificate, &same);
  }
  if (rv != CKR_OK) {
    return outcome(no_card(rv) ? HeldStatus::kCardAbsent : HeldStatus::kRefused, rv);
  }
  if (!same) {
    QLOGE("%s: Error: the token there now is not the one opened", kName);
    return {HeldStatus::kCardChanged, static_cast<int>(CKR_TOKEN_NOT_RECOGNIZED)};
  }
  return {HeldStatus::kDone, 0};
}

// A fresh open for a dropped session, for an operation with `key`: the same card, told before
// the login, then the login with the PIN.
HeldOutcome reopen(Held* held, const KeyRef& key, const char* pin, CK_ULONG pin_len) {
  if (pin == nullptr || pin_len == 0) {
    QLOGE("%s: Error: the session was dropped and no PIN was given to open it again", kName);
    return {HeldStatus::kRefused, kArgumentRefused};
  }
  QLOGD("%s: opening afresh", kName);
  const HeldOutcome held_again = hold(&held->module);
  if (held_again.status != HeldStatus::kDone) {
    return held_again;
  }
  const HeldOutcome checked = same_card(*held, key);
  if (checked.status != HeldStatus::kDone) {
    engine_release(&held->module);
    return checked;
  }
  return log_in(&held->module, pin, pin_len);
}

// The key's handle in the current session: after a fresh open, the key of the same label and
// modulus (an EC key: of the same label and curve parameters), or kCardChanged when there is
// none.
HeldOutcome key_handle(Held* held, KeyRef* key) {
  if (key->handle != 0) {
    return {HeldStatus::kDone, 0};
  }
  const bool ec = is_ec(*key);
  const CK_RV rv = find_same_key(held->module.session, key->label, ec ? CKA_EC_PARAMS : CKA_MODULUS,
                                 ec ? key->ec_params : key->modulus, &key->handle);
  if (rv != CKR_OK) {
    return outcome(HeldStatus::kRefused, rv);
  }
  if (key->handle == 0) {
    QLOGE("%s: Error: the token holds no key of that label and %s", kName,
          ec ? "curve" : "modulus");
    return {HeldStatus::kCardChanged, static_cast<int>(CKR_KEY_HANDLE_INVALID)};
  }
  return {HeldStatus::kDone, 0};
}

// One private-key operation as the held session makes it: its Init (none for the key
// agreement, which is one call), the module's operation, and the mechanism's rule on the input.
enum class Kind { kSign, kDecrypt, kDerive };
struct Operation {
  CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
  CK_RV (*run)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
  Kind kind;
  const char* what;
};

// The modulus's length in significant bytes; 0 for none.
CK_ULONG modulus_bytes(const HeldBytes& modulus) {
  CK_ULONG skip = 0;
  while (skip < modulus.size && modulus.bytes.get()[skip] == 0) {
    ++skip;
  }
  return modulus.size - skip;
}

// What an EC key must not be given: a curve not named (whose sizes are not known), a digest
// longer than any digest, a peer's point that is not an uncompressed point of the key's curve;
// and no decryption.
CK_RV check_ec_input(const Operation& op, const KeyRef& key, const unsigned char* in,
                     CK_ULONG in_len) {
  if (op.kind == Kind::kDecrypt) {
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if (key.curve_bytes == 0) {
    return CKR_DOMAIN_PARAMS_INVALID;
  }
  if (op.kind == Kind::kSign) {
    return in_len > kMaxEcDigestBytes ? CKR_DATA_LEN_RANGE : CKR_OK;
  }
  return in_len != 1 + 2 * key.curve_bytes || in[0] != 0x04 ? CKR_MECHANISM_PARAM_INVALID : CKR_OK;
}

// What the card must not be given, as the per-call operations refuse it: a key that is not
// RSA or EC, an RSA key whose block is longer than callers' output areas, and input the
// mechanism cannot take. An RSA key agrees on no secret.
CK_RV check_input(const Operation& op, const KeyRef& key, const unsigned char* in, CK_ULONG in_len,
                  bool padding) {
  if (is_ec(key)) {
    return check_ec_input(op, key, in, in_len);
  }
  if (op.kind == Kind::kDerive) {
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const CK_ULONG block = modulus_bytes(key.modulus);
  // A card that gives no key type is taken at its modulus's word, as the per-call operations take
  // it.
  const bool rsa = key.key_type == CKK_RSA || key.key_type == ~CK_ULONG{0};
  if (!rsa || block == 0) {
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  if (block > kMaxRsaBlockBytes) {
    return CKR_KEY_SIZE_RANGE;
  }
  constexpr CK_ULONG kPkcs1PaddingBytes = 11;
  const bool sign = op.kind == Kind::kSign;
  const CK_ULONG overhead = sign && padding ? kPkcs1PaddingBytes : 0;
  if (in_len > block || block - in_len < overhead) {
    return sign ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  return CKR_OK;
}

// What one try of an operation needs from its caller.
struct Request {
  const unsigned char* in;
  CK_ULONG in_len;
  bool padding;
  const char* pin;
  CK_ULONG pin_len;
  unsigned char* out;
  unsigned int* out_len;
};

// The output an operation must give: exactly this long for a signature (the modulus's
// length, or r||s of the curve's size) and a shared secret, at most this long for a
// decryption.
CK_ULONG output_bytes(const Operation& op, const KeyRef& key, CK_ULONG in_len) {
  switch (op.kind) {
    case Kind::kSign:
      return is_ec(key) ? 2 * key.curve_bytes : modulus_bytes(key.modulus);
    case Kind::kDecrypt:
      return in_len;
    case Kind::kDerive:
      return key.curve_bytes;
  }
  return 0;
}

// The module's operation into `out` (kMaxRsaBlockBytes): the output length it answers.
CK_RV run_once(const Operation& op, CK_SESSION_HANDLE session, const KeyRef& key,
               const Request& request, CK_ULONG* written) {
  if (op.kind == Kind::kDerive) {
    return derive_shared_secret(session, key.handle, request.in, request.in_len, key.curve_bytes,
                                request.out, written);
  }
  *written = output_bytes(op, key, request.in_len);
  // The module only reads the input.
  return op.run(session, const_cast<unsigned char*>(request.in), request.in_len, request.out,
                written);
}

CK_MECHANISM_TYPE mechanism_of(const KeyRef& key, bool padding) {
  if (is_ec(key)) {
    return CKM_ECDSA;
  }
  return padding ? CKM_RSA_PKCS : CKM_RSA_X_509;
}

// The key's own login for an operation with no Init (the key agreement): a module that takes
// a key's login only within an operation answers CKR_OPERATION_NOT_INITIALIZED, and then the
// user's login serves.
bool login_needs_no_operation(const Operation& op, CK_RV login) {
  return op.init == nullptr && login == CKR_OPERATION_NOT_INITIALIZED;
}

// One try in the current session. A key that needs a login of its own gets it right after
// the Init; when that login is refused, the operation it left active is ended by making it
// (the module refuses it), so that the session stays usable.
HeldOutcome try_operation(const Operation& op, Held* held, KeyRef* key, const Request& request,
                          CK_RV* card_code) {
  *card_code = CKR_OK;
  HeldOutcome found = key_handle(held, key);
  if (found.status != HeldStatus::kDone) {
    *card_code = static_cast<CK_RV>(static_cast<unsigned>(found.result));
    return found;
  }
  const CK_SESSION_HANDLE session = held->module.session;
  CK_MECHANISM mechanism{mechanism_of(*key, request.padding), nullptr, 0};
  CK_RV rv = op.init != nullptr ? op.init(session, &mechanism, key->handle) : CKR_OK;
  CK_ULONG written = 0;
  if (rv == CKR_OK && (key->usage & kKeyAlwaysAuthenticates) != 0) {
    // C_Login takes a non-const pointer but only reads the PIN.
    auto* pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(request.pin));
    const CK_RV login = QRV_C_Login(session, CKU_CONTEXT_SPECIFIC, pin, request.pin_len);
    if (login != CKR_OK && !login_needs_no_operation(op, login)) {
      QLOGE("%s: Error: the key's own login was refused: 0x%08x", kName,
            static_cast<unsigned>(login));
      log_login_refusal(kName, session, static_cast<int>(login));
      if (op.init != nullptr) {
        (void)run_once(op, session, *key, request, &written);
      }
      *card_code = login;
      return outcome(refusal_of_the_pin(login) ? HeldStatus::kPinRefused : HeldStatus::kRefused,
                     login);
    }
  }
  if (rv == CKR_OK) {
    rv = run_once(op, session, *key, request, &written);
  }
  *card_code = rv;
  if (rv != CKR_OK) {
    QLOGE("%s: %s returned 0x%08x", kName, op.what, static_cast<unsigned>(rv));
    return outcome(HeldStatus::kRefused, rv);
  }
  const CK_ULONG most = output_bytes(op, *key, request.in_len);
  if (op.kind == Kind::kDecrypt ? written > most : written != most) {
    if (op.kind == Kind::kDerive) {
      std::memset(request.out, 0, kMaxRsaBlockBytes);  // nothing of a secret not released
    }
    QLOGE("%s: Error: the card returned %lu bytes, returning back", kName,
          static_cast<unsigned long>(written));
    return outcome(HeldStatus::kRefused, CKR_FUNCTION_FAILED);
  }
  *request.out_len = static_cast<unsigned int>(written);
  return {HeldStatus::kDone, 0};
}

// Whether a try's refusal means that the card or the session went away: one of the codes that
// say so, a refused login on a key that needs none of its own, or a slot without its token.
bool went_away(const Held& held, const KeyRef& key, const HeldOutcome& tried, CK_RV card_code) {
  if (tried.status != HeldStatus::kRefused || card_code == CKR_OK) {
    return false;
  }
  if (card_gone(card_code)) {
    return true;
  }
  if (card_code == CKR_USER_NOT_LOGGED_IN) {
    return (key.usage & kKeyAlwaysAuthenticates) == 0;
  }
  return !engine_slot_holds_token(held.module.slot);
}

// The operation on the held session of `handle`, made once more on a fresh open when the card
// or the session went away.
HeldOutcome operate(const Operation& op, std::uint64_t handle, std::size_t key_index,
                    const Request& request) {
  if (request.in == nullptr || request.in_len == 0 || request.out == nullptr ||
      request.out_len == nullptr) {
    return {HeldStatus::kRefused, kArgumentRefused};
  }
  *request.out_len = 0;
  const CardLock lock;
  Held* held = find_held(handle);
  if (held == nullptr) {
    QLOGE("%s: Error: no open session has the handle given", kName);
    return {HeldStatus::kClosed, kArgumentRefused};
  }
  if (key_index >= held->key_count) {
    return {HeldStatus::kRefused, kArgumentRefused};
  }
  KeyRef* key = &held->keys[key_index];
  if ((key->usage & kKeyAlwaysAuthenticates) != 0 &&
      (request.pin == nullptr || request.pin_len == 0)) {
    QLOGE("%s: Error: the key needs a login of its own and no PIN was given", kName);
    return {HeldStatus::kRefused, kArgumentRefused};
  }
  if (const CK_RV rv = check_input(op, *key, request.in, request.in_len, request.padding);
      rv != CKR_OK) {
    QLOGE("%s: Error: the input does not fit the key (0x%08x)", kName, static_cast<unsigned>(rv));
    return outcome(HeldStatus::kRefused, rv);
  }
  const bool dropped = held->module.session == kNoHandle;
  if (!dropped) {
    CK_RV card_code = CKR_OK;
    const HeldOutcome tried = try_operation(op, held, key, request, &card_code);
    if (!went_away(*held, *key, tried, card_code)) {
      return tried;
    }
    drop(held, card_code);
  }
  const HeldOutcome opened = reopen(held, *key, request.pin, request.pin_len);
  if (opened.status != HeldStatus::kDone) {
    return opened;
  }
  CK_RV card_code = CKR_OK;
  const HeldOutcome again = try_operation(op, held, key, request, &card_code);
  if (went_away(*held, *key, again, card_code)) {
    drop(held, card_code);
  }
  return again;
}

}  // namespace

HeldOutcome held_session_open(const char* pin, CK_ULONG pin_len, std::uint64_t* handle,
                              HeldContents* contents) {
  QLOGD("%s: open", kName);
  if (pin == nullptr || pin_len == 0 || handle == nullptr || contents == nullptr) {
    QLOGE("%s: Error: no PIN, handle or contents to fill, returning back", kName);
    return {HeldStatus::kRefused, kArgumentRefused};
  }
  *handle = 0;
  std::unique_ptr<Held> held(new (std::nothrow) Held);
  if (!held) {
    return outcome(HeldStatus::kRefused, CKR_HOST_MEMORY);
  }
  const CardLock lock;
  HeldOutcome opened = hold(&held->module);
  if (opened.status == HeldStatus::kDone) {
    opened = log_in(&held->module, pin, pin_len);
  }
  if (opened.status != HeldStatus::kDone) {
    return opened;
  }
  CK_RV rv = read_held_contents(held->module.session, held->module.slot, contents);
  if (rv == CKR_OK && !take_keys(*contents, held.get())) {
    rv = CKR_HOST_MEMORY;
  }
  std::memcpy(held->serial, contents->serial, sizeof held->serial);
  if (rv == CKR_OK) {
    *handle = enter(held.get());
    rv = *handle == 0 ? CKR_SESSION_COUNT : CKR_OK;
  }
  if (rv != CKR_OK) {
    QLOGE("%s: Error: the open failed: 0x%08x", kName, static_cast<unsigned>(rv));
    engine_release(&held->module);
    *contents = HeldContents{};
    return outcome(card_gone(rv) ? HeldStatus::kCardAbsent : HeldStatus::kRefused, rv);
  }
  QLOGD("%s: open, handle %llx", kName, static_cast<unsigned long long>(*handle));
  (void)held.release();  // the table's entry owns it until the close
  return {HeldStatus::kDone, 0};
}

HeldOutcome held_session_sign(std::uint64_t handle, std::size_t key, const unsigned char* in,
                              CK_ULONG in_len, bool padding, const char* pin, CK_ULONG pin_len,
                              unsigned char* out, unsigned int* out_len) {
  static constexpr Operation kSign{QRV_C_SignInit, QRV_C_Sign, Kind::kSign, "C_Sign"};
  QLOGD("%s: sign", kName);
  return operate(kSign, handle, key, {in, in_len, padding, pin, pin_len, out, out_len});
}

HeldOutcome held_session_decrypt(std::uint64_t handle, std::size_t key, const unsigned char* in,
                                 CK_ULONG in_len, bool padding, const char* pin, CK_ULONG pin_len,
                                 unsigned char* out, unsigned int* out_len) {
  static constexpr Operation kDecrypt{QRV_C_DecryptInit, QRV_C_Decrypt, Kind::kDecrypt,
                                      "C_Decrypt"};
  QLOGD("%s: decrypt", kName);
  return operate(kDecrypt, handle, key, {in, in_len, padding, pin, pin_len, out, out_len});
}

HeldOutcome held_session_derive(std::uint64_t handle, std::size_t key, const unsigned char* point,
                                CK_ULONG point_len, const char* pin, CK_ULONG pin_len,
                                unsigned char* out, unsigned int* out_len) {
  static constexpr Operation kDerive{nullptr, nullptr, Kind::kDerive, "C_DeriveKey"};
  QLOGD("%s: derive", kName);
  return operate(kDerive, handle, key, {point, point_len, false, pin, pin_len, out, out_len});
}

HeldOutcome held_session_close(std::uint64_t handle) {
  const CardLock lock;
  Held* held = find_held(handle);
  if (held == nullptr) {
    QLOGE("%s: Error: no open session has the handle given", kName);
    return {HeldStatus::kClosed, kArgumentRefused};
  }
  QLOGD("%s: close", kName);
  engine_release(&held->module);
  g_held[handle & (kMaxHeld - 1)] = Entry{0, nullptr};
  delete held;
  return {HeldStatus::kDone, 0};
}
