// A scripted in-memory token that exports the module's QRV_C_* entry points. It keeps a
// journal of every call, follows PKCS #11 closely enough for the library's paths (slots,
// sessions, login with a tries-left counter, searches, attributes, one-block crypto), and lets
// a test make any call fail or answer with an odd count or length.
#ifndef QORV_TOKEN_DOUBLE_TOKEN_DOUBLE_H
#define QORV_TOKEN_DOUBLE_TOKEN_DOUBLE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "token_double/lie.h"

namespace tokendouble {

using Bytes = std::vector<std::uint8_t>;

enum class Fn {
  Initialize,
  Finalize,
  GetFunctionList,
  GetSlotList,
  GetTokenInfo,
  OpenSession,
  CloseSession,
  GetSessionInfo,
  Login,
  Logout,
  GetAttributeValue,
  FindObjectsInit,
  FindObjects,
  FindObjectsFinal,
  DecryptInit,
  Decrypt,
  SignInit,
  Sign,
  DestroyObject,
  DeriveKey,
  kCount,  // the number of functions above
};
const char* name(Fn fn);

// One attribute as the library passed it: its type, its length, and its bytes if it had any.
struct Attr {
  CK_ATTRIBUTE_TYPE type;
  bool has_value;
  CK_ULONG length;
  Bytes value;  // the bytes passed in (search templates) or written out (attribute reads)
};

// One call as the library made it. `args` holds the scalar arguments in the function's
// order; pointers appear as 0 (null) or 1, out-lengths as the value passed in.
//   GetSlotList: token_present, list, *count      OpenSession: slot, flags, app, notify, *handle
//   Login: session, user, pin, pin_len (bytes: the PIN)
//   GetAttributeValue: session, object, count (attrs)   FindObjectsInit: session, count (attrs)
//   FindObjects: session, objects, max_count      DecryptInit/SignInit: session, mechanism,
//   pParameter, ulParameterLen, key               Decrypt/Sign: session, in_len, out, *out_len
//   (bytes: the input)                            DeriveKey: session, mechanism, pParameter,
//   ulParameterLen, base key, count (attrs: the template; bytes: the public data)
//   DestroyObject: session, object                others: their handle, or the pointer
struct Call {
  Fn fn;
  std::vector<CK_ULONG> args;
  std::vector<Attr> attrs;
  Bytes bytes;
  // Where the library's buffers lay, as addresses only: a test compares them with what was
  // wiped and never reads through them. Login: `in` is the PIN (pin_len bytes). Decrypt, Sign:
  // `in` is the input (in_len bytes), `out` the output area and `written` the bytes put there.
  std::uintptr_t in = 0;
  std::uintptr_t out = 0;
  CK_ULONG written = 0;
  CK_RV rv = CKR_OK;             // what the call answered
  CK_SESSION_HANDLE opened = 0;  // OpenSession: the session it gave
};

struct Object {
  CK_OBJECT_CLASS cls;
  std::string label;
  Bytes value;    // CKA_VALUE; empty: the object has none
  Bytes modulus;  // CKA_MODULUS; empty: the object has none
  // What a private key's C_Decrypt or C_Sign writes, whatever the input. Empty: decryption
  // echoes the input and signing gives modulus-length bytes of 0x5A, each XOR `mask`.
  Bytes output;
  // Any other attribute the object has (CKA_SIGN, CKA_DECRYPT, ...), by type; a type not
  // here is one the object does not have. A private key whose CKA_ALWAYS_AUTHENTICATE is
  // CK_TRUE needs a login of its own (CKU_CONTEXT_SPECIFIC, with the PIN) between each
  // operation's Init and the operation; without it the operation is refused with
  // CKR_USER_NOT_LOGGED_IN, which ends it, as a module does.
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
  std::uint8_t mask = 0;
  // A private key that needs a login of its own and has a PIN of its own for it, as identity
  // cards have for their signature key: its CKU_CONTEXT_SPECIFIC login takes `own_pin`, with
  // its own counter, instead of the user PIN. Empty: that login takes the user PIN.
  std::string own_pin{};
  int own_tries_left = 3;
  // A private key whose `modulus` is empty still has CKA_MODULUS, of no bytes.
  bool empty_modulus = false;
  // A secret that C_DeriveKey made lives in the session that made it, until it is destroyed or
  // that session closes; 0 for the token's own objects.
  CK_SESSION_HANDLE session = 0;
  bool destroyed = false;
};

// The double's own attribute of an EC private key: the value of the secret that a
// C_DeriveKey (CKM_ECDH1_DERIVE) with the key makes, whatever the peer's point. Without it the
// secret is 32 bytes of 0xEC. An EC key (CKA_KEY_TYPE CKK_EC) signs with CKM_ECDSA only, and
// gives its `output` (or nothing).
inline constexpr CK_ATTRIBUTE_TYPE kDerivedValue = CKR_VENDOR_DEFINED | 0xEC0;

// The PIN of a fresh token: the one source of the double's default PIN, for the tests in C++
// and, through TokenDouble.PIN, in Java.
inline constexpr const char* kDefaultPin = "1234";

struct Token {
  std::vector<CK_SLOT_ID> slots{7};  // slots holding a token, in the order listed
  std::string pin{kDefaultPin};
  int tries_left = 3;
  // Shown in CK_SESSION_INFO.ulDeviceError; all ones (the default) shows tries_left there.
  CK_ULONG device_error = ~CK_ULONG{0};
  CK_TOKEN_INFO info{};  // what C_GetTokenInfo writes
  // A scripted failure of C_GetTokenInfo still writes `info` before it returns its code.
  bool info_written_on_failure = false;
  std::vector<Object> objects;
  // C_DeriveKey takes the peer's point only DER-wrapped (an OCTET STRING), as some modules do;
  // otherwise any form.
  bool derive_wants_der_point = false;
  // A login of a key's own (CKU_CONTEXT_SPECIFIC) is taken outside an operation too, for the
  // next C_DeriveKey, as OpenSC takes it; a key that needs one then derives only after it.
  // Otherwise such a login outside an operation answers CKR_OPERATION_NOT_INITIALIZED, and a
  // C_DeriveKey asks for none, as SoftHSM2 does.
  bool context_login_for_derive = false;
};

// Clears the journal, the scripts and the module state, and gives a fresh default token.
void reset();
Token& token();

CK_OBJECT_HANDLE add_certificate(const std::string& label, const Bytes& value);
CK_OBJECT_HANDLE add_private_key(const std::string& label, const Bytes& modulus,
                                 const Bytes& output = {});
// Gives the object `handle` the attribute `type` with `value` (a CK_BBOOL is one byte).
void set_attribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, const Bytes& value);
// Gives the private key `handle` a PIN of its own for its CKU_CONTEXT_SPECIFIC login.
void set_own_pin(CK_OBJECT_HANDLE handle, const std::string& pin);
// The tries the own PIN of the private key `handle` has left; -1 for no such key.
int own_tries_left(CK_OBJECT_HANDLE handle);

// For `nth` below: every call of the function from now on.
inline constexpr int kEveryCall = 0;

// The nth call of `fn` from now (1: the next) returns `rv` without doing anything.
void fail(Fn fn, CK_RV rv, int nth = 1);
// Every call of `fn` from now returns `rv` without doing anything.
void fail_always(Fn fn, CK_RV rv);
// The nth call of `fn` from now does its work, then reports `value` as its count or length
// (GetSlotList, FindObjects: the count; GetAttributeValue: the first attribute's length;
// Decrypt, Sign: the output length).
void answer(Fn fn, CK_ULONG value, int nth = 1);
// The nth call of `fn` from now does its work and writes its outputs, then returns `rv`: a
// failure whose outputs look right. C_OpenSession opens no session: it writes the handle of
// one already open (another user's) if there is one, else the handle it would have given.
void fail_after_work(Fn fn, CK_RV rv, int nth = 1);

// What one call does when a chooser decides (fuzzing): its normal work, a failure with `rv`
// without any work, its work and then `value` as its count or length (as `answer`), or its
// work and then a failure with `rv` (as `fail_after_work`).
struct Turn {
  enum Kind { kWork, kFail, kAnswer, kFailAfterWork } kind = kWork;
  CK_RV rv = CKR_OK;
  CK_ULONG value = 0;
};
// From now on every call that no `fail`/`answer` script covers asks `chooser` what to do;
// an empty function ends that. reset() ends it too.
void choose_with(std::function<Turn(Fn)> chooser);

// Answers of a broken or hostile module, each on from its call until reset(), with `value` for
// the lies that take one: the catalogue of lies (lies.cpp) describes each, and the build makes
// the enum Lie from it (token_double/lie.h).
void lie(Lie lie, CK_ULONG value = 1);

// The label of the nth object (from 0) that a search under kSearchNeverRepeats made up.
std::string made_up_label(std::size_t nth);
// What `key` writes for a C_Decrypt (Fn::Decrypt) or C_Sign (Fn::Sign) of `input`.
Bytes key_output(Fn fn, const Object& key, const Bytes& input);

// The card leaves its reader: no slot lists the token, and every session on it is gone with
// its login (their calls answer CKR_SESSION_HANDLE_INVALID). insert_token() puts it back in
// the slots it held, with no session open; without a removal before it, it does nothing.
void remove_token();
void insert_token();

const std::vector<Call>& journal();
std::vector<Fn> calls();
int count(Fn fn);
bool initialized();
int open_sessions();
bool logged_in();
// The C_Finalize calls that found a session of the caller open or the caller's login held:
// the caller left them for the finalisation to clean up.
int left_to_finalize();
// The secrets that C_DeriveKey made and that are neither destroyed nor gone with their session.
int live_derived_objects();

Bytes bytes_of(const std::string& text);

}  // namespace tokendouble

#endif  // QORV_TOKEN_DOUBLE_TOKEN_DOUBLE_H
