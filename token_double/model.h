// The double's model, shared by its parts: the token's state behind the API (token_double.cpp),
// the scripts and the chooser that decide each call's turn (scripting.cpp), the catalogue of
// lies (lies.cpp), and the PKCS #11 entry points that answer from it (session_entry_points.cpp,
// object_entry_points.cpp).
#ifndef QORV_TOKEN_DOUBLE_MODEL_H
#define QORV_TOKEN_DOUBLE_MODEL_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "token_double/lie_rows.h"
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

// ---------------------------------------------------------------------------------------------
// The lies: what each may change, at the seam where an entry point's honest work is done.

// C_GetSlotList's answer: whether a list was asked for, its code, and the count.
struct SlotListAnswer {
  bool listed;
  CK_RV rv;
  CK_ULONG* count;
};

// C_FindObjects' batch: the search, the caller's array and its size, and the count.
struct SearchAnswer {
  Search& search;
  CK_OBJECT_HANDLE_PTR objects;
  CK_ULONG max_count;
  CK_ULONG_PTR count;
};

// The lies of C_GetAttributeValue, as data that its honest work reads (all zero: no lie).
struct AttributeLies {
  CK_ULONG extra_length = 0;  // every length claims this many bytes more than the value
  bool query_claims = false;  // a query for the length answers query_length instead
  CK_ULONG query_length = 0;
  bool value_shrinks = false;  // half the value is written, with its length
  bool past_buffer = false;    // the length written claims 2 bytes past the caller's buffer
};

// One lie of the catalogue: its name (the enumerator of Lie that the build makes from it),
// what it does at its seam with the value it was told (one of the works; the others null),
// and its rows in the hostile module. A lie with no work is read by the model itself.
struct LieEntry {
  const char* name;
  void (*told)(CK_ULONG value);  // at lie(): another user's doing, or the lie's own counters
  void (*before_call)(Fn fn, CK_ULONG value);
  void (*slot_list)(const SlotListAnswer& answer, CK_ULONG value);
  void (*open_session)(CK_SESSION_HANDLE* session, CK_ULONG value);
  void (*attributes)(AttributeLies& lies, CK_ULONG value);
  void (*search)(const SearchAnswer& answer, CK_ULONG value);
  void (*crypt_output)(CK_ULONG* out_len, CK_ULONG value);
  std::vector<LieRow> rows;
};

// The catalogue, in the order of Lie.
const std::vector<LieEntry>& catalogue();

// Tells the lies on, in the catalogue's order, at one seam: each one's work with its value.
template <typename Work, typename... Answer>
void tell_lies(Work LieEntry::*seam, Answer&&... answer) {
  const std::vector<LieEntry>& lies = catalogue();
  for (const auto& [lie, value] : state().lies) {
    const Work work = lies[static_cast<std::size_t>(lie)].*seam;
    if (work != nullptr) {
      work(answer..., value);
    }
  }
}

// The script the chooser gives for a call that no script covers.
Script chosen_script(Fn fn);
void add_script(Fn fn, int nth, Turn turn);
// Finds the script that applies to this call of fn, counting the call against the others.
const Script* take_script(Fn fn);

}  // namespace model
}  // namespace tokendouble

#endif  // QORV_TOKEN_DOUBLE_MODEL_H
