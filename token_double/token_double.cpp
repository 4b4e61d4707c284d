/*
 * Keeps the fake token's whole world (objects, sessions, login, lies, journal) in one shared
 * record, and offers the operations that set it up and inspect it. The helpers in the model
 * namespace search and change that record without locking. The public functions that add objects,
 * tell lies or move the card take the recursive mutex first, while the plain readers and token()
 * do not. Object handles are computed from an object's position in the token's list, so a
 * destroyed object is marked and keeps its place. reset() puts the record back to its starting
 * point between tests.
 */
#include "token_double.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "token_double/model.h"

namespace tokendouble {
namespace model {

State& state() {
  // The local static is built on first use, so no other static initialiser can reach it too early.
  // Each caller gets the same instance.
  static State s;
  return s;
}

bool lying(Lie lie) {
  return state().lies.count(lie) != 0;
}

// Gives 0 both for a lie that was not told and for one told with 0; lying() tells the two apart.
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
  // Indexing with a fresh handle creates the session, and the increment keeps the next session
  // from landing on the same entry.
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
  // Objects are marked and not erased: erasing one would shift those behind it, and their handles
  // would name the wrong objects. The token's own objects carry session 0 and are skipped even
  // when all sessions are meant.
  for (Object& object : state().token.objects) {
    if (object.session != 0 && (session == 0 || object.session == session)) {
      object.destroyed = true;
    }
  }
}

void finalise() {
  State& s = state();
  s.initialized = false;
  // Clearing the sessions does not touch the objects, so the derived secrets have to be dropped as
  // a step of their own.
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

// The reference points into the journal's vector. Fill it in before the next call is recorded,
// since growth may move the entries.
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
  // Under the lie the handles count down from all ones: index 0 gives all ones and index 2 gives
  // all ones minus 2. index_of() undoes the same sum, so a handle must be read under the same
  // setting of the lie it was made under.
  return lying(Lie::kHandlesFromAllOnes) ? ~CK_OBJECT_HANDLE{0} - index : kFirstObject + index;
}

// The index in the token's objects of the object `handle` names, or the objects' count.
std::size_t index_of(CK_OBJECT_HANDLE handle) {
  const std::size_t count = state().token.objects.size();
  // With three objects, kFirstObject + 1 gives offset 1, a valid index, while kFirstObject + 3
  // gives 3, which equals the count and means no object. A handle below kFirstObject would wrap
  // around in the unsigned subtraction, so `below` rules it out by itself.
  const CK_OBJECT_HANDLE offset =
      lying(Lie::kHandlesFromAllOnes) ? ~CK_OBJECT_HANDLE{0} - handle : handle - kFirstObject;
  const bool below = !lying(Lie::kHandlesFromAllOnes) && handle < kFirstObject;
  return below || offset >= count ? count : static_cast<std::size_t>(offset);
}

bool made_up(CK_OBJECT_HANDLE handle) {
  // The lower bound is tested first so that the subtraction cannot wrap. Both ends of the range
  // belong to it.
  return lying(Lie::kSearchNeverRepeats) && handle >= kMadeUp && handle - kMadeUp <= kMostMadeUp;
}

Object* find_object(CK_OBJECT_HANDLE handle) {
  if (made_up(handle)) {
    // One object is rebuilt for each made-up handle, so a pointer from an earlier lookup shows the
    // newest one. Pointers to real objects last only until the list grows. Destroyed objects are
    // returned too; visible() is the check for those.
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
  // Private keys show only under a user login: the security officer does not see them. Objects of
  // other classes need no login.
  return !object.destroyed &&
         (object.cls != CKO_PRIVATE_KEY || (state().logged_in && !state().officer_logged_in));
}

bool is_ec_key(const Object& key) {
  const auto it = key.attributes.find(CKA_KEY_TYPE);
  // All ones stands for no usable type: a missing attribute or one of the wrong size leaves it in
  // place, and the key does not count as EC.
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
    // A class attribute of the wrong size is passed over here, whereas matches() compares it as
    // all ones.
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

// The result points either into `object` or into `scratch`, so both must outlive its use. Null
// means that the object lacks the attribute. An empty label still counts as present, but an empty
// value does not, and an empty modulus does only with `empty_modulus` set.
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
      // An attribute stored by set_attribute() comes first, so a test can override the CKA_TOKEN
      // worked out below.
      if (it != object.attributes.end()) {
        return &it->second;
      }
      if (type == CKA_TOKEN) {  // a derived secret lives in its session, the rest on the token
        scratch.assign(1, object.session == 0 ? CK_TRUE : CK_FALSE);
        return &scratch;
      }
      return nullptr;
    }
  }
}

// Whether `object` matches the search template: its class, its label, and any other attribute
// by its value.
bool matches(const Object& object, const std::vector<Attr>& templ) {
  // An empty template matches any object. Destroyed or hidden objects are not filtered out here.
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

}  // namespace model

using namespace model;  // NOLINT(google-build-using-namespace): the API stands on the model

const char* name(Fn fn) {
  // The names must stand in the order of the enum Fn, because the value is used as the index. The
  // assertion below checks their number, not their order.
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
  // A scripted output wins for both functions and is returned without the mask.
  if (!key.output.empty()) {
    return key.output;
  }
  Bytes output = input;
  if (fn == Fn::Sign) {
    std::size_t length = key.modulus.size();
    // Leading zero bytes do not count towards the signature's length. For the modulus 00 B3 01 the
    // length goes from 3 to 2 and stops at B3, which gives two bytes of 0x5A. A modulus of zeros
    // only, or an empty one, gives an empty signature.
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
  // The token is assigned in place, so a reference from token() stays good, but pointers to its
  // former objects do not.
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
  // The catalogue is indexed by the enum's value, so both must keep the same order. The lie is
  // stored before its hook runs, and the hook runs with the mutex held, which it may take again as
  // the mutex is recursive.
  if (const auto told = catalogue()[static_cast<std::size_t>(lie)].told; told != nullptr) {
    told(value);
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
  // The key starts with no extra attributes, so is_ec_key() is false for it until set_attribute()
  // gives it a CKA_KEY_TYPE.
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
  // A handle that names no object is ignored without an error.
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

void remove_token() {
  State& s = state();
  const std::lock_guard<std::recursive_mutex> hold(s.mutex);
  // A second removal in a row must not save the list that is already empty. With slots {7}, the
  // first call saves {7} and the second leaves it alone, so insert_token() can still restore 7.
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

// This is the live journal, which later calls extend and reset() empties; calls() returns a copy
// of the function list instead.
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
// Sessions of another user, made by add_another_user(), are counted as well.
int open_sessions() {
  return static_cast<int>(state().sessions.size());
}
// True for a login by anyone, including another user or the security officer.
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
