#include "token_double.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tokendouble {
namespace {

constexpr CK_OBJECT_HANDLE kFirstObject = 0x200;
constexpr CK_SESSION_HANDLE kFirstSession = 0x1001;
// Handle kMadeUp + n is the certificate that a search under kSearchNeverRepeats made up as its
// nth object.
constexpr CK_OBJECT_HANDLE kMadeUp = 0x1000000;
constexpr CK_OBJECT_HANDLE kMostMadeUp = 0xFFFFFFFF;
constexpr CK_ULONG kAnyClass = ~CK_ULONG{0};
constexpr CK_RV kParallelNotSupported = 0x0B4;  // CKR_SESSION_PARALLEL_NOT_SUPPORTED

struct Script {
  Fn fn;
  int remaining;  // calls of fn to let pass before this one; -1: every call
  Turn turn;
};

struct Search {
  CK_OBJECT_CLASS cls = kAnyClass;  // the class searched for
  std::vector<CK_OBJECT_HANDLE> matches;
  std::size_t next = 0;
};

struct Session {
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  bool another_users = false;  // opened by a lie for another user of the module
  bool searching = false;
  Search search;
  CK_MECHANISM_TYPE mechanism = 0;
  CK_OBJECT_HANDLE key = 0;
  Fn operation = Fn::Initialize;    // DecryptInit or SignInit once one is active
  bool context_login_due = false;   // the active operation's key needs its own login first
  bool derive_login_given = false;  // a key's own login made for the next C_DeriveKey
};

struct State {
  std::recursive_mutex mutex;
  Token token;
  std::vector<Call> journal;
  std::vector<Script> scripts;
  bool initialized = false;
  bool logged_in = false;
  bool login_is_callers = false;  // the login came from a C_Login, not from a lie
  bool officer_logged_in = false;
  CK_SESSION_HANDLE next_session = kFirstSession;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  std::function<Turn(Fn)> chooser;
  std::map<Lie, CK_ULONG> lies;  // each lie told, with its value
  CK_ULONG slot_growths = 0;
  bool all_ones_session_given = false;
  CK_ULONG calls_since_initialize = 0;
  bool initialisation_lost = false;
  int left_to_finalize = 0;
  Object made_up;                        // the object behind a made-up handle last looked up
  std::vector<CK_SLOT_ID> removed_from;  // the slots of a token that remove_token() took out
  bool removed = false;
};

State& state() {
  static State s;
  return s;
}

bool lying(Lie lie) {
  return state().lies.count(lie) != 0;
}

CK_ULONG value_of(Lie lie) {
  const auto it = state().lies.find(lie);
  return it != state().lies.end() ? it->second : 0;
}

void log_out() {
  State& s = state();
  s.logged_in = false;
  s.login_is_callers = false;
  s.officer_logged_in = false;
}

// Another user of the module: it initialised it and holds a session on the first slot,
// logged in as the user or as the security officer.
void add_another_user(bool officer) {
  State& s = state();
  Session& session = s.sessions[s.next_session++];
  session.slot = s.token.slots.empty() ? 0 : s.token.slots.front();
  session.another_users = true;
  s.logged_in = true;
  s.officer_logged_in = officer;
  s.initialized = true;
}

// Another user of the module finalised it: every session and login is gone.
// The secrets derived in `session` (in every session for 0) go with it.
void drop_derived(CK_SESSION_HANDLE session) {
  for (Object& object : state().token.objects) {
    if (object.session != 0 && (session == 0 || object.session == session)) {
      object.destroyed = true;
    }
  }
}

void finalise() {
  State& s = state();
  s.initialized = false;
  drop_derived(0);
  s.sessions.clear();
  log_out();
}

// What a module that lies with garbage leaves in an output area before (or instead of) its
// answer. Only the first MiB of a larger area: the tests give areas of gigabytes.
void scribble(void* area, std::size_t size) {
  constexpr std::size_t kMostBytes = std::size_t{1} << 20;
  if (area != nullptr && lying(Lie::kGarbageOutputs)) {
    std::memset(area, 0xA5, size < kMostBytes ? size : kMostBytes);
  }
}

// Finds the script that applies to this call of fn, counting the call against the others.
const Script* take_script(Fn fn) {
  const Script* hit = nullptr;
  for (Script& script : state().scripts) {
    if (script.fn != fn || script.remaining < -1) {
      continue;
    }
    if (script.remaining == -1) {
      hit = hit != nullptr ? hit : &script;
    } else if (script.remaining-- == 0) {
      script.remaining = -2;  // used up
      hit = hit != nullptr ? hit : &script;
    }
  }
  return hit;
}

Call& record(Fn fn, std::vector<CK_ULONG> args) {
  state().journal.push_back(Call{fn, std::move(args), {}, {}, 0, 0, 0, CKR_OK, 0});
  return state().journal.back();
}

CK_ULONG flag(const void* pointer) {
  return pointer != nullptr ? 1 : 0;
}

std::uintptr_t address(const void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

Session* find_session(CK_SESSION_HANDLE handle) {
  auto it = state().sessions.find(handle);
  return it == state().sessions.end() ? nullptr : &it->second;
}

CK_OBJECT_HANDLE handle_of(std::size_t index) {
  return lying(Lie::kHandlesFromAllOnes) ? ~CK_OBJECT_HANDLE{0} - index : kFirstObject + index;
}

// The index in the token's objects of the object `handle` names, or the objects' count.
std::size_t index_of(CK_OBJECT_HANDLE handle) {
  const std::size_t count = state().token.objects.size();
  const CK_OBJECT_HANDLE offset =
      lying(Lie::kHandlesFromAllOnes) ? ~CK_OBJECT_HANDLE{0} - handle : handle - kFirstObject;
  const bool below = !lying(Lie::kHandlesFromAllOnes) && handle < kFirstObject;
  return below || offset >= count ? count : static_cast<std::size_t>(offset);
}

bool made_up(CK_OBJECT_HANDLE handle) {
  return lying(Lie::kSearchNeverRepeats) && handle >= kMadeUp && handle - kMadeUp <= kMostMadeUp;
}

Object* find_object(CK_OBJECT_HANDLE handle) {
  if (made_up(handle)) {
    Object& object = state().made_up;
    object = Object{};
    object.cls = CKO_CERTIFICATE;
    object.label = made_up_label(handle - kMadeUp);
    object.value = {0x30};
    return &object;
  }
  auto& objects = state().token.objects;
  const std::size_t index = index_of(handle);
  return index < objects.size() ? &objects[index] : nullptr;
}

bool has_slot(CK_SLOT_ID slot) {
  const auto& slots = state().token.slots;
  return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

// Whether each operation with the private key needs its own login: its
// CKA_ALWAYS_AUTHENTICATE is CK_TRUE.
bool needs_own_login(const Object& key) {
  const auto it = key.attributes.find(CKA_ALWAYS_AUTHENTICATE);
  return it != key.attributes.end() && it->second == Bytes{CK_TRUE};
}

bool visible(const Object& object) {
  return !object.destroyed &&
         (object.cls != CKO_PRIVATE_KEY || (state().logged_in && !state().officer_logged_in));
}

bool is_ec_key(const Object& key) {
  const auto it = key.attributes.find(CKA_KEY_TYPE);
  CK_KEY_TYPE type = ~CK_ULONG{0};
  if (it != key.attributes.end() && it->second.size() == sizeof type) {
    std::memcpy(&type, it->second.data(), sizeof type);
  }
  return type == CKK_EC;
}

// The class a search template asks for; kAnyClass when it asks for none.
CK_OBJECT_CLASS class_of(const std::vector<Attr>& templ) {
  for (const Attr& attr : templ) {
    CK_OBJECT_CLASS cls = kAnyClass;
    if (attr.type == CKA_CLASS && attr.value.size() == sizeof cls) {
      std::memcpy(&cls, attr.value.data(), sizeof cls);
      return cls;
    }
  }
  return kAnyClass;
}

// The handle of the token's first object of class `cls` (of any class for kAnyClass); false
// when it has none.
bool first_of_class(CK_OBJECT_CLASS cls, CK_OBJECT_HANDLE* handle) {
  const auto& objects = state().token.objects;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (cls == kAnyClass || objects[i].cls == cls) {
      *handle = handle_of(i);
      return true;
    }
  }
  return false;
}

const Bytes* attribute_of(const Object& object, CK_ATTRIBUTE_TYPE type, Bytes& scratch) {
  switch (type) {
    case CKA_CLASS:
      scratch.resize(sizeof object.cls);
      std::memcpy(scratch.data(), &object.cls, sizeof object.cls);
      return &scratch;
    case CKA_LABEL:
      scratch.assign(object.label.begin(), object.label.end());
      return &scratch;
    case CKA_VALUE:
      return object.value.empty() ? nullptr : &object.value;
    case CKA_MODULUS:
      return object.modulus.empty() && !object.empty_modulus ? nullptr : &object.modulus;
    default: {
      const auto it = object.attributes.find(type);
      return it == object.attributes.end() ? nullptr : &it->second;
    }
  }
}

// Whether `object` matches the search template: its class, its label, and any other attribute
// by its value.
bool matches(const Object& object, const std::vector<Attr>& templ) {
  for (const Attr& attr : templ) {
    if (attr.type == CKA_CLASS) {
      CK_OBJECT_CLASS cls = ~CK_ULONG{0};
      if (attr.value.size() == sizeof cls) {
        std::memcpy(&cls, attr.value.data(), sizeof cls);
      }
      if (cls != object.cls) {
        return false;
      }
    } else {
      Bytes scratch;
      const Bytes* value = attribute_of(object, attr.type, scratch);
      if (value == nullptr || *value != attr.value) {
        return false;
      }
    }
  }
  return true;
}

// The script the chooser gives for a call that no script covers.
Script chosen_script(Fn fn) {
  if (!state().chooser) {
    return Script{fn, -2, Turn{}};
  }
  const Turn turn = state().chooser(fn);
  return Script{fn, turn.kind == Turn::kWork ? -2 : 0, turn};
}

// What the lies make of the call about to be answered: a delay, and a module that another
// user finalised meanwhile.
void before_call(Fn fn) {
  State& s = state();
  if (lying(Lie::kSlowCalls)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(value_of(Lie::kSlowCalls)));
  }
  if (fn == Fn::Initialize || !lying(Lie::kLosesInitialisation) || !s.initialized ||
      s.initialisation_lost) {
    return;
  }
  if (++s.calls_since_initialize == value_of(Lie::kLosesInitialisation)) {
    s.initialisation_lost = true;
    finalise();
  }
}

void add_script(Fn fn, int nth, Turn turn) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  state().scripts.push_back(Script{fn, nth - 1, turn});
}

// The guard of every entry point: journals the call and applies a failure script.
struct Entry {
  Entry(Fn fn, std::vector<CK_ULONG> args)
      : lock(state().mutex), call(record(fn, std::move(args))), script(take_script(fn)) {
    if (script == nullptr) {
      chosen = chosen_script(fn);
      script = chosen.remaining == 0 ? &chosen : nullptr;
    }
    before_call(fn);
  }
  Turn::Kind kind() const { return script != nullptr ? script->turn.kind : Turn::kWork; }
  bool fails() const { return kind() == Turn::kFail; }
  bool fails_after_work() const { return kind() == Turn::kFailAfterWork; }
  CK_RV failure() const { return script->turn.rv; }
  // Every answer of an entry point goes through here, into the journal; work that a script
  // fails afterwards answers the script's code instead of success.
  CK_RV done(CK_RV rv) const {
    call.rv = rv == CKR_OK && fails_after_work() ? failure() : rv;
    return call.rv;
  }
  void answer(CK_ULONG* out) const {
    if (kind() == Turn::kAnswer && out != nullptr) {
      *out = script->turn.value;
    }
  }
  std::lock_guard<std::recursive_mutex> lock;
  Call& call;
  const Script* script;
  Script chosen{};
};

// The attributes of a template the library passed in, into the call's journal entry.
void journal_template(Call& call, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
    const auto* bytes = static_cast<const CK_BYTE*>(templ[i].pValue);
    Attr seen{templ[i].type, bytes != nullptr, templ[i].ulValueLen, {}};
    if (bytes != nullptr) {
      seen.value.assign(bytes, bytes + templ[i].ulValueLen);
    }
    call.attrs.push_back(seen);
  }
}

// What every call on a session answers before its own work: a scripted failure, a module
// that is not initialised, or a session that is not open. On CKR_OK `open` is the session.
CK_RV enter_session(const Entry& entry, CK_SESSION_HANDLE session, Session** open) {
  if (entry.fails()) {
    return entry.failure();
  }
  if (!state().initialized) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  *open = find_session(session);
  return *open == nullptr ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
}

CK_RV crypt_init(Fn fn, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                 CK_OBJECT_HANDLE key) {
  Entry entry(fn, {handle, mechanism != nullptr ? mechanism->mechanism : 0,
                   mechanism != nullptr ? flag(mechanism->pParameter) : 0,
                   mechanism != nullptr ? mechanism->ulParameterLen : 0, key});
  Session* session = nullptr;
  if (const CK_RV rv = enter_session(entry, handle, &session); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (mechanism == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  const bool ecdsa = mechanism->mechanism == CKM_ECDSA && fn == Fn::SignInit;
  if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509 && !ecdsa) {
    return entry.done(CKR_MECHANISM_INVALID);
  }
  Object* object = find_object(key);
  if (object == nullptr || object->cls != CKO_PRIVATE_KEY || !visible(*object)) {
    return entry.done(CKR_KEY_HANDLE_INVALID);
  }
  if (ecdsa != is_ec_key(*object)) {
    return entry.done(CKR_KEY_TYPE_INCONSISTENT);
  }
  if (session->operation != Fn::Initialize) {
    return entry.done(CKR_OPERATION_ACTIVE);
  }
  session->operation = fn;
  session->mechanism = mechanism->mechanism;
  session->key = key;
  session->context_login_due = needs_own_login(*object);
  return entry.done(CKR_OK);
}

CK_RV crypt_call(Fn fn, Fn init, CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG in_len,
                 CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  Entry entry(fn, {handle, in_len, flag(out), out_len != nullptr ? *out_len : 0});
  if (in != nullptr) {
    entry.call.bytes.assign(in, in + in_len);
  }
  entry.call.in = address(in);
  entry.call.out = address(out);
  const CK_ULONG declared = out_len != nullptr ? *out_len : 0;
  if (out_len != nullptr) {
    scribble(out, declared);
    scribble(out_len, sizeof *out_len);
  }
  Session* session = nullptr;
  if (const CK_RV rv = enter_session(entry, handle, &session); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (session->operation != init) {
    return entry.done(CKR_OPERATION_NOT_INITIALIZED);
  }
  if (in == nullptr || out_len == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  if (session->context_login_due) {
    session->operation = Fn::Initialize;  // the refusal ends the operation
    return entry.done(CKR_USER_NOT_LOGGED_IN);
  }
  *out_len = declared;
  const Bytes result = key_output(fn, *find_object(session->key), entry.call.bytes);
  if (out == nullptr) {
    *out_len = result.size();
    return entry.done(CKR_OK);
  }
  if (*out_len < result.size()) {
    *out_len = result.size();
    return entry.done(CKR_BUFFER_TOO_SMALL);
  }
  std::copy(result.begin(), result.end(), out);
  entry.call.written = result.size();
  *out_len = result.size() + value_of(Lie::kOutputClaimsMore);
  session->operation = Fn::Initialize;
  entry.answer(out_len);
  return entry.done(CKR_OK);
}

// C_Decrypt and C_Sign. As a module does, every answer but success and CKR_BUFFER_TOO_SMALL
// ends the active operation, scripted failures included: a caller that tries again must start
// it again.
CK_RV crypt(Fn fn, Fn init, CK_SESSION_HANDLE handle, CK_BYTE_PTR in, CK_ULONG in_len,
            CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  const CK_RV rv = crypt_call(fn, init, handle, in, in_len, out, out_len);
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
    if (Session* session = find_session(handle); session != nullptr) {
      session->operation = Fn::Initialize;
    }
  }
  return rv;
}

}  // namespace

const char* name(Fn fn) {
  static const char* const kNames[] = {
      "C_Initialize",    "C_Finalize",          "C_GetFunctionList",
      "C_GetSlotList",   "C_GetTokenInfo",      "C_OpenSession",
      "C_CloseSession",  "C_GetSessionInfo",    "C_Login",
      "C_Logout",        "C_GetAttributeValue", "C_FindObjectsInit",
      "C_FindObjects",   "C_FindObjectsFinal",  "C_DecryptInit",
      "C_Decrypt",       "C_SignInit",          "C_Sign",
      "C_DestroyObject", "C_DeriveKey"};
  static_assert(sizeof kNames / sizeof kNames[0] == static_cast<std::size_t>(Fn::kCount),
                "a name for every function");
  return kNames[static_cast<int>(fn)];
}

Bytes key_output(Fn fn, const Object& key, const Bytes& input) {
  if (!key.output.empty()) {
    return key.output;
  }
  Bytes output = input;
  if (fn == Fn::Sign) {
    std::size_t length = key.modulus.size();
    while (length > 0 && key.modulus[key.modulus.size() - length] == 0) {
      --length;
    }
    output.assign(length, 0x5A);
  }
  for (std::uint8_t& byte : output) {
    byte ^= key.mask;
  }
  return output;
}

std::string made_up_label(std::size_t nth) {
  return "cert-" + std::to_string(nth);
}

void reset() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.token = Token{};
  s.journal.clear();
  s.scripts.clear();
  s.initialized = false;
  log_out();
  s.next_session = kFirstSession;
  s.sessions.clear();
  s.chooser = nullptr;
  s.lies.clear();
  s.slot_growths = 0;
  s.all_ones_session_given = false;
  s.calls_since_initialize = 0;
  s.initialisation_lost = false;
  s.left_to_finalize = 0;
  s.removed_from.clear();
  s.removed = false;
}

void lie(Lie lie, CK_ULONG value) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.lies[lie] = value;
  switch (lie) {
    case Lie::kSlotsGrowBetweenCalls:
      s.slot_growths = value;
      break;
    case Lie::kUserAlreadyLoggedIn:
    case Lie::kOfficerAlreadyLoggedIn:
      add_another_user(lie == Lie::kOfficerAlreadyLoggedIn);
      break;
    case Lie::kAlreadyInitialized:
      s.initialized = true;
      break;
    default:
      break;
  }
}

Token& token() {
  return state().token;
}

CK_OBJECT_HANDLE add_certificate(const std::string& label, const Bytes& value) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  Object object;
  object.cls = CKO_CERTIFICATE;
  object.label = label;
  object.value = value;
  state().token.objects.push_back(object);
  return handle_of(state().token.objects.size() - 1);
}

CK_OBJECT_HANDLE add_private_key(const std::string& label, const Bytes& modulus,
                                 const Bytes& output) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  Object object;
  object.cls = CKO_PRIVATE_KEY;
  object.label = label;
  object.modulus = modulus;
  object.output = output;
  state().token.objects.push_back(object);
  return handle_of(state().token.objects.size() - 1);
}

void set_own_pin(CK_OBJECT_HANDLE handle, const std::string& pin) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  if (Object* object = find_object(handle); object != nullptr) {
    object->own_pin = pin;
  }
}

int own_tries_left(CK_OBJECT_HANDLE handle) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  const Object* object = find_object(handle);
  return object != nullptr ? object->own_tries_left : -1;
}

void set_attribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  if (Object* object = find_object(handle); object != nullptr) {
    object->attributes[type] = value;
  }
}

void fail(Fn fn, CK_RV rv, int nth) {
  add_script(fn, nth, Turn{Turn::kFail, rv, 0});
}

void fail_always(Fn fn, CK_RV rv) {
  add_script(fn, kEveryCall, Turn{Turn::kFail, rv, 0});
}

void answer(Fn fn, CK_ULONG value, int nth) {
  add_script(fn, nth, Turn{Turn::kAnswer, CKR_OK, value});
}

void fail_after_work(Fn fn, CK_RV rv, int nth) {
  add_script(fn, nth, Turn{Turn::kFailAfterWork, rv, 0});
}

void choose_with(std::function<Turn(Fn)> chooser) {
  std::lock_guard<std::recursive_mutex> lock(state().mutex);
  state().chooser = std::move(chooser);
}

void remove_token() {
  State& s = state();
  const std::lock_guard<std::recursive_mutex> hold(s.mutex);
  if (!s.removed) {
    s.removed_from = s.token.slots;
  }
  s.removed = true;
  s.token.slots.clear();
  drop_derived(0);
  s.sessions.clear();
  log_out();
}

void insert_token() {
  State& s = state();
  const std::lock_guard<std::recursive_mutex> hold(s.mutex);
  if (s.removed) {
    s.token.slots = s.removed_from;
    s.removed = false;
  }
}

const std::vector<Call>& journal() {
  return state().journal;
}

std::vector<Fn> calls() {
  std::vector<Fn> fns;
  for (const Call& call : state().journal) {
    fns.push_back(call.fn);
  }
  return fns;
}

int count(Fn fn) {
  const auto& j = state().journal;
  return static_cast<int>(
      std::count_if(j.begin(), j.end(), [fn](const Call& call) { return call.fn == fn; }));
}

bool initialized() {
  return state().initialized;
}
int open_sessions() {
  return static_cast<int>(state().sessions.size());
}
bool logged_in() {
  return state().logged_in;
}
int left_to_finalize() {
  return state().left_to_finalize;
}
int live_derived_objects() {
  const auto& objects = state().token.objects;
  return static_cast<int>(std::count_if(objects.begin(), objects.end(), [](const Object& object) {
    return object.session != 0 && !object.destroyed;
  }));
}

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace tokendouble

using namespace tokendouble;  // NOLINT(google-build-using-namespace): the C entry points below

extern "C" {

CK_RV QRV_C_Initialize(CK_VOID_PTR init_args) {
  Entry entry(Fn::Initialize, {flag(init_args)});
  if (entry.fails()) {
    return entry.done(entry.failure());
  }
  if (state().initialized) {
    return entry.done(CKR_CRYPTOKI_ALREADY_INITIALIZED);
  }
  state().initialized = true;
  state().calls_since_initialize = 0;
  return entry.done(CKR_OK);
}

CK_RV QRV_C_Finalize(CK_VOID_PTR reserved) {
  Entry entry(Fn::Finalize, {flag(reserved)});
  if (entry.fails()) {
    return entry.done(entry.failure());
  }
  if (reserved != nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  if (!state().initialized) {
    return entry.done(CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  const auto& sessions = state().sessions;
  const bool callers_session = std::any_of(sessions.begin(), sessions.end(), [](const auto& open) {
    return !open.second.another_users;
  });
  if (callers_session || state().login_is_callers) {
    ++state().left_to_finalize;
  }
  finalise();
  return entry.done(CKR_OK);
}

CK_RV QRV_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  Entry entry(Fn::GetFunctionList, {flag(list)});
  if (entry.fails()) {
    return entry.done(entry.failure());
  }
  static CK_FUNCTION_LIST empty_list{};
  if (list == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  *list = &empty_list;
  return entry.done(CKR_OK);
}

CK_RV QRV_C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR slot_list, CK_ULONG_PTR count) {
  Entry entry(Fn::GetSlotList, {token_present, flag(slot_list), count != nullptr ? *count : 0});
  if (count != nullptr) {
    scribble(slot_list, *count * sizeof(CK_SLOT_ID));
  }
  if (entry.fails()) {
    scribble(count, sizeof *count);
    return entry.done(entry.failure());
  }
  if (!state().initialized) {
    return entry.done(CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  if (count == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  const auto& slots = state().token.slots;
  CK_RV rv = CKR_OK;
  if (slot_list != nullptr) {
    if (*count < slots.size()) {
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::copy(slots.begin(), slots.end(), slot_list);
    }
  }
  *count = slots.size();
  if (slot_list == nullptr && lying(Lie::kSlotCountClaims)) {
    *count = value_of(Lie::kSlotCountClaims);
  }
  if (slot_list != nullptr && rv == CKR_OK && lying(Lie::kSlotListClaims)) {
    *count = value_of(Lie::kSlotListClaims);
  }
  if (slot_list == nullptr && state().slot_growths > 0) {
    --state().slot_growths;
    state().token.slots.push_back(state().token.slots.empty() ? 1 : state().token.slots.back() + 1);
  }
  entry.answer(count);
  return entry.done(rv);
}

CK_RV QRV_C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  Entry entry(Fn::GetTokenInfo, {slot, flag(info)});
  scribble(info, sizeof *info);
  if (entry.fails()) {
    if (state().token.info_written_on_failure && info != nullptr) {
      std::memcpy(info, &state().token.info, sizeof *info);
    }
    return entry.done(entry.failure());
  }
  if (!state().initialized) {
    return entry.done(CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  if (!has_slot(slot)) {
    return entry.done(CKR_SLOT_ID_INVALID);
  }
  if (info == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  std::memcpy(info, &state().token.info, sizeof *info);
  return entry.done(CKR_OK);
}

CK_RV QRV_C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                        CK_SESSION_HANDLE_PTR session) {
  Entry entry(Fn::OpenSession,
              {slot, flags, flag(application), flag(reinterpret_cast<void*>(notify)),
               session != nullptr ? *session : 0});
  scribble(session, sizeof *session);
  if (entry.fails()) {
    return entry.done(entry.failure());
  }
  if (!state().initialized) {
    return entry.done(CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  if (!has_slot(slot)) {
    return entry.done(CKR_SLOT_ID_INVALID);
  }
  if (session == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  if ((flags & CKF_SERIAL_SESSION) == 0) {
    return entry.done(kParallelNotSupported);
  }
  if (entry.fails_after_work()) {
    const auto& sessions = state().sessions;
    *session = sessions.empty() ? state().next_session : sessions.begin()->first;
    return entry.done(CKR_OK);
  }
  *session = state().next_session++;
  if (lying(Lie::kAllOnesSession) && !state().all_ones_session_given) {
    state().all_ones_session_given = true;
    *session = ~CK_SESSION_HANDLE{0};
  }
  entry.call.opened = *session;
  Session opened;
  opened.slot = slot;
  opened.flags = flags;
  state().sessions[*session] = opened;
  return entry.done(CKR_OK);
}

CK_RV QRV_C_CloseSession(CK_SESSION_HANDLE session) {
  Entry entry(Fn::CloseSession, {session});
  if (entry.fails()) {
    return entry.done(entry.failure());
  }
  if (!state().initialized) {
    return entry.done(CKR_CRYPTOKI_NOT_INITIALIZED);
  }
  if (state().sessions.erase(session) == 0) {
    return entry.done(CKR_SESSION_HANDLE_INVALID);
  }
  drop_derived(session);
  if (state().sessions.empty()) {
    log_out();
  }
  return entry.done(CKR_OK);
}

CK_RV QRV_C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  Entry entry(Fn::GetSessionInfo, {session});
  scribble(info, sizeof *info);
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (info == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  const Token& t = state().token;
  info->slotID = open->slot;
  info->state = state().logged_in ? 1 : 0;  // CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION
  info->flags = open->flags;
  info->ulDeviceError =
      t.device_error != ~CK_ULONG{0} ? t.device_error : static_cast<CK_ULONG>(t.tries_left);
  return entry.done(CKR_OK);
}

namespace {

// The context-specific login of a key with a PIN of its own, on its own counter.
CK_RV own_login(Object& key, Session& open, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len) {
  if (key.own_tries_left <= 0) {
    return CKR_PIN_LOCKED;
  }
  if (pin == nullptr || std::string(pin, pin + pin_len) != key.own_pin) {
    --key.own_tries_left;
    return key.own_tries_left <= 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  }
  key.own_tries_left = 3;
  open.context_login_due = false;
  return CKR_OK;
}

}  // namespace

CK_RV QRV_C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                  CK_ULONG pin_len) {
  Entry entry(Fn::Login, {session, user, flag(pin), pin_len});
  if (pin != nullptr) {
    entry.call.bytes.assign(pin, pin + pin_len);
  }
  entry.call.in = address(pin);
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  const bool context_specific = user == CKU_CONTEXT_SPECIFIC;
  const bool for_derive = context_specific && !open->context_login_due &&
                          open->operation == Fn::Initialize &&
                          state().token.context_login_for_derive;
  if (context_specific && !open->context_login_due && !for_derive) {
    return entry.done(CKR_OPERATION_NOT_INITIALIZED);  // no operation asks for it
  }
  if (context_specific && !state().logged_in) {
    return entry.done(CKR_USER_NOT_LOGGED_IN);
  }
  if (!context_specific && state().logged_in) {
    return entry.done(state().officer_logged_in ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN
                                                : CKR_USER_ALREADY_LOGGED_IN);
  }
  Token& t = state().token;
  Object* key = context_specific ? find_object(open->key) : nullptr;
  if (key != nullptr && !key->own_pin.empty()) {
    return entry.done(own_login(*key, *open, pin, pin_len));
  }
  if (t.tries_left <= 0) {
    return entry.done(CKR_PIN_LOCKED);
  }
  if (pin == nullptr || std::string(pin, pin + pin_len) != t.pin) {
    --t.tries_left;
    return entry.done(t.tries_left <= 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT);
  }
  t.tries_left = 3;
  if (for_derive) {
    open->derive_login_given = true;
  } else if (context_specific) {
    open->context_login_due = false;
  } else {
    state().logged_in = true;
    state().login_is_callers = true;
  }
  return entry.done(CKR_OK);
}

CK_RV QRV_C_Logout(CK_SESSION_HANDLE session) {
  Entry entry(Fn::Logout, {session});
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (!state().logged_in) {
    return entry.done(CKR_USER_NOT_LOGGED_IN);
  }
  log_out();
  return entry.done(CKR_OK);
}

CK_RV QRV_C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object_handle,
                              CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Entry entry(Fn::GetAttributeValue, {session, object_handle, count});
  std::vector<CK_ULONG> declared;
  for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
    declared.push_back(templ[i].ulValueLen);
    scribble(templ[i].pValue, templ[i].ulValueLen);
    scribble(&templ[i].ulValueLen, sizeof templ[i].ulValueLen);
  }
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  Object* object = find_object(object_handle);
  if (object == nullptr || !visible(*object)) {
    return entry.done(CKR_OBJECT_HANDLE_INVALID);
  }
  if (templ == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& attr = templ[i];
    attr.ulValueLen = declared[i];
    Attr seen{attr.type, attr.pValue != nullptr, attr.ulValueLen, {}};
    Bytes scratch;
    const Bytes* value = attribute_of(*object, attr.type, scratch);
    const CK_ULONG claimed =
        value == nullptr ? 0 : value->size() + (lying(Lie::kLengthClaimsMore) ? 2 : 0);
    if (value == nullptr) {
      attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (attr.pValue == nullptr) {
      attr.ulValueLen =
          lying(Lie::kLengthQueryClaims) ? value_of(Lie::kLengthQueryClaims) : claimed;
    } else if (attr.ulValueLen < claimed) {
      attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      const std::size_t written = lying(Lie::kValueShrinks) ? value->size() / 2 : value->size();
      std::copy(value->begin(), value->begin() + static_cast<std::ptrdiff_t>(written),
                static_cast<CK_BYTE_PTR>(attr.pValue));
      attr.ulValueLen =
          lying(Lie::kLengthPastBuffer) ? attr.ulValueLen + 2 : claimed - (value->size() - written);
      seen.value.assign(value->begin(), value->begin() + static_cast<std::ptrdiff_t>(written));
    }
    entry.call.attrs.push_back(seen);
  }
  if (count > 0) {
    entry.answer(&templ[0].ulValueLen);
  }
  return entry.done(rv);
}

CK_RV QRV_C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Entry entry(Fn::FindObjectsInit, {session, count});
  journal_template(entry.call, templ, count);
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (open->searching) {
    return entry.done(CKR_OPERATION_ACTIVE);
  }
  open->searching = true;
  open->search = Search{};
  open->search.cls = class_of(entry.call.attrs);
  auto& objects = state().token.objects;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (visible(objects[i]) && matches(objects[i], entry.call.attrs)) {
      open->search.matches.push_back(handle_of(i));
    }
  }
  return entry.done(CKR_OK);
}

CK_RV QRV_C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max_count,
                        CK_ULONG_PTR count) {
  Entry entry(Fn::FindObjects, {session, flag(objects), max_count});
  scribble(objects, max_count * sizeof(CK_OBJECT_HANDLE));
  scribble(count, sizeof *count);
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (!open->searching) {
    return entry.done(CKR_OPERATION_NOT_INITIALIZED);
  }
  if (objects == nullptr || count == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  Search& search = open->search;
  *count = 0;
  while (*count < max_count && search.next < search.matches.size()) {
    objects[(*count)++] = search.matches[search.next++];
  }
  if (lying(Lie::kEndlessSearch) && !search.matches.empty() && max_count > 0) {
    objects[0] = search.matches.front();
    *count = 1;
  }
  if (lying(Lie::kSearchNeverRepeats) && *count == 0 && max_count > 0 &&
      search.cls == CKO_CERTIFICATE) {
    objects[0] = kMadeUp + search.next++;
    *count = 1;
  }
  if (lying(Lie::kStaleHandleOnEmptySearch) && *count == 0 && max_count > 0) {
    (void)first_of_class(search.cls, &objects[0]);
  }
  if (lying(Lie::kFindCountClaims) && *count > 0) {
    *count = value_of(Lie::kFindCountClaims);
  }
  entry.answer(count);
  return entry.done(CKR_OK);
}

CK_RV QRV_C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  Entry entry(Fn::FindObjectsFinal, {session});
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (!open->searching) {
    return entry.done(CKR_OPERATION_NOT_INITIALIZED);
  }
  open->searching = false;
  return entry.done(CKR_OK);
}

CK_RV QRV_C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                        CK_OBJECT_HANDLE key) {
  return crypt_init(Fn::DecryptInit, session, mechanism, key);
}

CK_RV QRV_C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                    CK_ULONG_PTR out_len) {
  return crypt(Fn::Decrypt, Fn::DecryptInit, session, in, in_len, out, out_len);
}

CK_RV QRV_C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return crypt_init(Fn::SignInit, session, mechanism, key);
}

CK_RV QRV_C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                 CK_ULONG_PTR out_len) {
  return crypt(Fn::Sign, Fn::SignInit, session, in, in_len, out, out_len);
}

}  // extern "C"

namespace {

// Whether `point` is the DER OCTET STRING of a point: its tag, a length that covers the rest.
bool der_wrapped(const Bytes& point) {
  if (point.size() < 2 || point[0] != 0x04) {
    return false;
  }
  if (point[1] < 0x80) {
    return point[1] == point.size() - 2;
  }
  return point[1] == 0x81 && point.size() > 3 && point[2] == point.size() - 3;
}

// The new secret of a C_DeriveKey with `key` in `session`, with the template's attributes.
CK_OBJECT_HANDLE add_derived(const Object& key, CK_SESSION_HANDLE session) {
  Object secret;
  secret.cls = CKO_SECRET_KEY;
  const auto it = key.attributes.find(kDerivedValue);
  secret.value = it != key.attributes.end() ? it->second : Bytes(32, 0xEC);
  secret.session = session;
  state().token.objects.push_back(secret);
  return handle_of(state().token.objects.size() - 1);
}

}  // namespace

extern "C" {

CK_RV QRV_C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR key) {
  Entry entry(Fn::DeriveKey,
              {session, mechanism != nullptr ? mechanism->mechanism : 0,
               mechanism != nullptr ? flag(mechanism->pParameter) : 0,
               mechanism != nullptr ? mechanism->ulParameterLen : 0, base_key, count});
  journal_template(entry.call, templ, count);
  const auto* params =
      mechanism != nullptr && mechanism->ulParameterLen == sizeof(CK_ECDH1_DERIVE_PARAMS)
          ? static_cast<const CK_ECDH1_DERIVE_PARAMS*>(mechanism->pParameter)
          : nullptr;
  if (params != nullptr && params->pPublicData != nullptr) {
    entry.call.bytes.assign(params->pPublicData, params->pPublicData + params->ulPublicDataLen);
  }
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  if (mechanism == nullptr || key == nullptr) {
    return entry.done(CKR_ARGUMENTS_BAD);
  }
  if (mechanism->mechanism != CKM_ECDH1_DERIVE) {
    return entry.done(CKR_MECHANISM_INVALID);
  }
  if (params == nullptr || params->kdf != CKD_NULL || params->pPublicData == nullptr ||
      (state().token.derive_wants_der_point && !der_wrapped(entry.call.bytes))) {
    return entry.done(CKR_MECHANISM_PARAM_INVALID);
  }
  const Object* base = find_object(base_key);
  if (base == nullptr || base->cls != CKO_PRIVATE_KEY || !visible(*base)) {
    return entry.done(CKR_KEY_HANDLE_INVALID);
  }
  if (!is_ec_key(*base)) {
    return entry.done(CKR_KEY_TYPE_INCONSISTENT);
  }
  if (state().token.context_login_for_derive && needs_own_login(*base) &&
      !std::exchange(open->derive_login_given, false)) {
    return entry.done(CKR_USER_NOT_LOGGED_IN);
  }
  *key = add_derived(*base, session);
  entry.answer(key);
  return entry.done(CKR_OK);
}

CK_RV QRV_C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  Entry entry(Fn::DestroyObject, {session, object});
  Session* open = nullptr;
  if (const CK_RV rv = enter_session(entry, session, &open); rv != CKR_OK) {
    return entry.done(rv);
  }
  Object* found = find_object(object);
  if (found == nullptr || found->destroyed || found->session == 0) {
    return entry.done(CKR_OBJECT_HANDLE_INVALID);  // the token's own objects stay
  }
  found->destroyed = true;
  return entry.done(CKR_OK);
}

}  // extern "C"
