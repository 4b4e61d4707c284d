// The double's model, shared by its parts: the token's state behind the API (token_double.cpp),
// the scripts and the chooser that decide each call's turn (scripting.cpp), and the PKCS #11
// entry points that answer from it (entry_points.cpp).
#ifndef QORV_TOKEN_DOUBLE_MODEL_H
#define QORV_TOKEN_DOUBLE_MODEL_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "token_double/token_double.h"

namespace tokendouble {
namespace model {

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

State& state();
bool lying(Lie lie);
CK_ULONG value_of(Lie lie);
void log_out();
// Another user of the module: it initialised it and holds a session on the first slot,
// logged in as the user or as the security officer.
void add_another_user(bool officer);
// Another user of the module finalised it: every session and login is gone.
// The secrets derived in `session` (in every session for 0) go with it.
void drop_derived(CK_SESSION_HANDLE session);
void finalise();
// What a module that lies with garbage leaves in an output area before (or instead of) its
// answer. Only the first MiB of a larger area: the tests give areas of gigabytes.
void scribble(void* area, std::size_t size);
Call& record(Fn fn, std::vector<CK_ULONG> args);
CK_ULONG flag(const void* pointer);
std::uintptr_t address(const void* pointer);
Session* find_session(CK_SESSION_HANDLE handle);
CK_OBJECT_HANDLE handle_of(std::size_t index);
// The index in the token's objects of the object `handle` names, or the objects' count.
std::size_t index_of(CK_OBJECT_HANDLE handle);
bool made_up(CK_OBJECT_HANDLE handle);
Object* find_object(CK_OBJECT_HANDLE handle);
bool has_slot(CK_SLOT_ID slot);
// Whether each operation with the private key needs its own login: its
// CKA_ALWAYS_AUTHENTICATE is CK_TRUE.
bool needs_own_login(const Object& key);
bool visible(const Object& object);
bool is_ec_key(const Object& key);
// The class a search template asks for; kAnyClass when it asks for none.
CK_OBJECT_CLASS class_of(const std::vector<Attr>& templ);
// The handle of the token's first object of class `cls` (of any class for kAnyClass); false
// when it has none.
bool first_of_class(CK_OBJECT_CLASS cls, CK_OBJECT_HANDLE* handle);
const Bytes* attribute_of(const Object& object, CK_ATTRIBUTE_TYPE type, Bytes& scratch);
// Whether `object` matches the search template: its class, its label, and any other attribute
// by its value.
bool matches(const Object& object, const std::vector<Attr>& templ);

// The script the chooser gives for a call that no script covers.
Script chosen_script(Fn fn);
// What the lies make of the call about to be answered: a delay, and a module that another
// user finalised meanwhile.
void before_call(Fn fn);
void add_script(Fn fn, int nth, Turn turn);
// Finds the script that applies to this call of fn, counting the call against the others.
const Script* take_script(Fn fn);

}  // namespace model
}  // namespace tokendouble

#endif  // QORV_TOKEN_DOUBLE_MODEL_H
