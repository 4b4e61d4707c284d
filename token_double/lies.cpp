// The catalogue of lies: answers of a broken or hostile module, each on from its lie() until
// reset(), with `value` for the lies that take one (how often, how long, or the count or
// length they claim). Each lie is one entry of kLies: its name, what it does at the seam where
// an entry point's honest work is done (the entry point tells the lies on after that work), and
// the rows of the hostile module that show it, with what the shipped library must give there.
// The build makes the enum Lie from the names, in this order, and the hostile module's tests
// from the rows; a lie is added here alone.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include "token_double/model.h"

namespace tokendouble {
namespace model {
namespace {

template <typename T>
struct Identity {
  using Type = T;
};

// A lie that does `work` at `seam`, and `told` when it is told.
template <typename Work>
LieEntry lie_at(Work LieEntry::*seam, const char* name, typename Identity<Work>::Type work,
                std::vector<LieRow> rows, void (*told)(CK_ULONG) = nullptr) {
  LieEntry entry{name, told, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, std::move(rows)};
  entry.*seam = work;
  return entry;
}

// A lie that the model reads where it keeps handles and output areas.
LieEntry read_by_the_model(const char* name, std::vector<LieRow> rows) {
  return LieEntry{name,    nullptr, nullptr, nullptr,        nullptr,
                  nullptr, nullptr, nullptr, std::move(rows)};
}

constexpr CK_ULONG kPtrdiffMax = PTRDIFF_MAX;
constexpr CK_ULONG kSizeMax = SIZE_MAX;
constexpr CK_ULONG kAllOnes = ~CK_ULONG{0};

std::vector<LieEntry> make_catalogue() {
  return {
      // Another user of the module initialised it before the operation.
      lie_at(&LieEntry::told, "kAlreadyInitialized", [](CK_ULONG) { state().initialized = true; },
             {LieRow{"already-initialized", {1}, {{}, "found-initialised"}}}),
      // Another user of the module initialised it, holds a session of its own and is logged
      // in.
      lie_at(&LieEntry::told, "kUserAlreadyLoggedIn", [](CK_ULONG) { add_another_user(false); },
             {LieRow{"user-logged-in",
                     {1},
                     {{{"*", "login-refused", CKR_USER_ALREADY_LOGGED_IN}}, "another-user"}}}),
      // As kUserAlreadyLoggedIn, with the security officer logged in: C_Login answers
      // CKR_USER_ANOTHER_ALREADY_LOGGED_IN, and private keys stay hidden.
      lie_at(
          &LieEntry::told, "kOfficerAlreadyLoggedIn", [](CK_ULONG) { add_another_user(true); },
          {LieRow{"so-logged-in",
                  {1},
                  {{{"*", "login-refused", CKR_USER_ANOTHER_ALREADY_LOGGED_IN}}, "another-user"}}}),

      // Every call takes `value` milliseconds.
      lie_at(
          &LieEntry::before_call, "kSlowCalls",
          [](Fn, CK_ULONG value) { std::this_thread::sleep_for(std::chrono::milliseconds(value)); },
          {LieRow{"slow", {300}, {{}}}}),
      // The `value`th call after a C_Initialize finds the module finalised by another user, its
      // sessions and login gone; once.
      lie_at(&LieEntry::before_call, "kLosesInitialisation",
             [](Fn fn, CK_ULONG value) {
               State& s = state();
               if (fn != Fn::Initialize && s.initialized && !s.initialisation_lost &&
                   ++s.calls_since_initialize == value) {
                 s.initialisation_lost = true;
                 finalise();
               }
             },
             {LieRow{"loses-initialisation",
                     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
                     {{{"*", "right-or-refused"}}}}}),

      // Every slot count query (no list given) answers `value` as the count.
      lie_at(&LieEntry::slot_list, "kSlotCountClaims",
             [](const SlotListAnswer& answer, CK_ULONG value) {
               if (!answer.listed) {
                 *answer.count = value;
               }
             },
             // Slot counts at and around what an array of slot IDs (8 bytes each) can hold.
             {LieRow{"huge-slot-count",
                     {CK_ULONG{1} << 60, (CK_ULONG{1} << 61) - 1, kPtrdiffMax / 8 - 1,
                      kPtrdiffMax / 8, kPtrdiffMax / 8 + 1, kSizeMax / 8 - 1, kSizeMax / 8,
                      kSizeMax / 8 + 1, CK_ULONG{1} << 63, kAllOnes},
                     {{{"*", "no-token", CKR_SESSION_HANDLE_INVALID}}}}}),
      // Every slot list call writes the slots and answers `value` as the count.
      lie_at(&LieEntry::slot_list, "kSlotListClaims",
             [](const SlotListAnswer& answer, CK_ULONG value) {
               if (answer.listed && answer.rv == CKR_OK) {
                 *answer.count = value;
               }
             },
             {}),
      // A token arrives after each count query (`value` times): the list call that follows
      // answers CKR_BUFFER_TOO_SMALL.
      lie_at(
          &LieEntry::slot_list, "kSlotsGrowBetweenCalls",
          [](const SlotListAnswer& answer, CK_ULONG) {
            std::vector<CK_SLOT_ID>& slots = state().token.slots;
            if (!answer.listed && state().slot_growths > 0) {
              --state().slot_growths;
              slots.push_back(slots.empty() ? 1 : slots.back() + 1);
            }
          },
          {LieRow{"slots-grow-twice", {2}, {{}}},
           // More readers arriving than any caller asks for the slot list.
           LieRow{"slots-grow-always", {1000}, {{{"*", "no-token", CKR_SESSION_HANDLE_INVALID}}}}},
          [](CK_ULONG value) { state().slot_growths = value; }),

      // The first session opened gets the handle ~0.
      lie_at(
          &LieEntry::open_session, "kAllOnesSession",
          [](CK_SESSION_HANDLE* session, CK_ULONG) {
            if (!state().all_ones_session_given) {
              state().all_ones_session_given = true;
              *session = ~CK_SESSION_HANDLE{0};
            }
          },
          // The module opens a session whose handle the engine gives back: no refusal of
          // the open.
          {LieRow{"all-ones-session", {1}, {{{"*", "no-session", CKR_SESSION_HANDLE_INVALID}}}}}),

      // Attribute lengths claim 2 bytes more than the value written (within the buffer given).
      lie_at(&LieEntry::attributes, "kLengthClaimsMore",
             [](AttributeLies& lies, CK_ULONG) { lies.extra_length = 2; },
             // The module's word is taken for bytes it claims within the buffer: they are
             // zeros. The modulus grew by 2 bytes, the signature not.
             {LieRow{"lengths-claim-more",
                     {1},
                     {{{"encrypts", "refused", CKR_FUNCTION_FAILED},
                       {"CERT", "certificate-grown 2"}}}}}),
      // Every attribute length query (no buffer) answers `value`.
      lie_at(&LieEntry::attributes, "kLengthQueryClaims",
             [](AttributeLies& lies, CK_ULONG value) {
               lies.query_claims = true;
               lies.query_length = value;
             },
             // Attribute lengths: none, more than the value, and at and around what a byte
             // buffer can hold. Case 1 claims 4096 bytes and then reads the value honestly.
             // Case 0 says no key has a label, so none is listed; past that, the first label
             // would pass the listing's bound on its labels' bytes, so the listing ends before
             // it, with no key.
             {LieRow{"attribute-length-lies",
                     {0, 4096, CK_ULONG{1} << 62, kPtrdiffMax - 1, kPtrdiffMax, kPtrdiffMax + 1,
                      kSizeMax - 1, kSizeMax},
                     {{{"*", "right", kAnyCode, 1},
                       {"KEY_LIST", "keys"},
                       {"*", "attributes-refused", CKR_FUNCTION_FAILED}}}}}),
      // A value read writes and answers the first half of the value.
      lie_at(&LieEntry::attributes, "kValueShrinks",
             [](AttributeLies& lies, CK_ULONG) { lies.value_shrinks = true; },
             // A signature longer than the modulus read.
             {LieRow{"value-shrinks",
                     {1},
                     {{{"encrypts", "refused", CKR_BUFFER_TOO_SMALL},
                       {"ALIASES", "labels-halved"},
                       {"KEY_LIST", "keys-halved"},
                       {"CERT", "certificate-halved"}}}}}),
      // A value read answers 2 bytes more than the buffer it was given.
      lie_at(&LieEntry::attributes, "kLengthPastBuffer",
             [](AttributeLies& lies, CK_ULONG) { lies.past_buffer = true; },
             // A key label whose length its bytes do not bear out cannot name its key: the key
             // is listed as one whose label is unreadable.
             {LieRow{"lengths-past-buffer",
                     {1},
                     {{{"KEY_LIST", "keys-unreadable"},
                       {"*", "attributes-refused", CKR_FUNCTION_FAILED}}}}}),

      // C_FindObjects answers every call with the search's first match again: it never ends.
      lie_at(
          &LieEntry::search, "kEndlessSearch",
          [](const SearchAnswer& answer, CK_ULONG) {
            if (!answer.search.matches.empty() && answer.max_count > 0) {
              answer.objects[0] = answer.search.matches.front();
              *answer.count = 1;
            }
          },
          {LieRow{
              "endless-search", {1}, {{{"KEY_LIST", "keys alice"}, {"ALIASES", "labels alice"}}}}}),
      // A certificate search, past its matches, answers a certificate it makes up for ever:
      // its nth object (from 0) is then labelled made_up_label(n), with the value 0x30.
      lie_at(&LieEntry::search, "kSearchNeverRepeats",
             [](const SearchAnswer& answer, CK_ULONG) {
               if (*answer.count == 0 && answer.max_count > 0 &&
                   answer.search.cls == CKO_CERTIFICATE) {
                 answer.objects[0] = kMadeUp + answer.search.next++;
                 *answer.count = 1;
               }
             },
             {LieRow{"search-never-repeats", {1}, {{{"ALIASES", "labels-to-ceiling"}}}}}),
      // C_FindObjects reports a count of 0 and leaves the handle of the token's first object
      // of the searched class (of any class, for a search by label alone) in the array.
      lie_at(&LieEntry::search, "kStaleHandleOnEmptySearch",
             [](const SearchAnswer& answer, CK_ULONG) {
               if (*answer.count == 0 && answer.max_count > 0) {
                 (void)first_of_class(answer.search.cls, &answer.objects[0]);
               }
             },
             // No key or certificate is labelled "carol": the handle left behind names
             // alice's.
             {LieRow{"stale-handle",
                     {1},
                     {{{"cipher", "refused", CKR_KEY_HANDLE_INVALID}, {"CERT", "refused"}},
                      "finalised",
                      "carol"}}}),
      // A C_FindObjects that returns objects answers `value` as its count.
      lie_at(
          &LieEntry::search, "kFindCountClaims",
          [](const SearchAnswer& answer, CK_ULONG value) {
            if (*answer.count > 0) {
              *answer.count = value;
            }
          },
          {LieRow{
              "find-count-huge", {2, CK_ULONG{1} << 32, (CK_ULONG{1} << 32) + 1, kAllOnes}, {{}}}}),

      // C_Decrypt and C_Sign write their output and answer `value` bytes more than they wrote.
      // Its row, with a modulus of its own, is the module's (output-claims-one-more).
      lie_at(&LieEntry::crypt_output, "kOutputClaimsMore",
             [](CK_ULONG* out_len, CK_ULONG value) { *out_len += value; }, {}),

      // Every output area is filled with 0xA5 to its declared size (its first MiB) before the
      // call does its work, so a failed call leaves garbage in its outputs and a short answer
      // garbage after it.
      read_by_the_model("kGarbageOutputs", {}),
      // The objects' handles count down from ~0 (the first object's is ~0) instead of up.
      read_by_the_model("kHandlesFromAllOnes", {LieRow{"all-ones-objects", {1}, {{}}}}),
  };
}

}  // namespace

// The catalogue, checked against the enum the build made from it: a name the build missed
// would give every later lie another's work. It is never destroyed, so that a call that
// reaches the double while the process ends still finds it.
const std::vector<LieEntry>& catalogue() {
  static const std::vector<LieEntry>* const lies = [] {
    auto* made = new std::vector<LieEntry>(make_catalogue());
    bool same = made->size() == kLieCount;
    for (std::size_t i = 0; same && i < made->size(); ++i) {
      same = std::strcmp((*made)[i].name, kLieNames[i]) == 0;
    }
    if (!same) {
      (void)std::fprintf(stderr, "token double: the enum Lie is not the catalogue's names\n");
      std::abort();
    }
    return made;
  }();
  return *lies;
}

}  // namespace model

std::vector<std::pair<Lie, const LieRow*>> lie_rows() {
  std::vector<std::pair<Lie, const LieRow*>> rows;
  const std::vector<model::LieEntry>& lies = model::catalogue();
  for (std::size_t i = 0; i < lies.size(); ++i) {
    for (const LieRow& row : lies[i].rows) {
      rows.emplace_back(static_cast<Lie>(i), &row);
    }
  }
  return rows;
}

namespace {

std::string describe_clauses(const std::vector<Expect>& clauses) {
  std::string text;
  for (const Expect& clause : clauses) {
    std::ostringstream line;
    line << (text.empty() ? "" : ";");
    if (clause.only_case == kEveryCase) {
      line << '*';
    } else {
      line << clause.only_case;
    }
    line << '|' << clause.steps << '|' << clause.outcome << '|';
    if (clause.code == kAnyCode) {
      line << '-';
    } else {
      line << std::hex << clause.code;
    }
    text += line.str();
  }
  return text;
}

}  // namespace

std::string describe(const char* name, std::size_t cases, const Shown& shown) {
  return std::string(name) + "\t" + std::to_string(cases) + "\t" + shown.rest + "\t" + shown.alias +
         "\t" + describe_clauses(shown.expect) + "\t" + describe_clauses(shown.inputs);
}

}  // namespace tokendouble
