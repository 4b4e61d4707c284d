// Shared by the fuzz targets: a quiet token double whose every call the input may make fail
// or answer with an odd count or length, that may tell the lies of a hostile module, and the
// check of how an operation left it.
#ifndef QORV_FUZZ_FUZZ_SUPPORT_H
#define QORV_FUZZ_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "log_capture.h"
#include "token_double/allocation_edges.h"
#include "token_double/token_double.h"

namespace fuzz {

namespace td = tokendouble;

// Codes that the library treats apart, and ones it has no name for.
constexpr CK_RV kCodes[] = {
    CKR_HOST_MEMORY,
    CKR_GENERAL_ERROR,
    CKR_FUNCTION_FAILED,
    CKR_DEVICE_REMOVED,
    CKR_KEY_HANDLE_INVALID,
    CKR_OBJECT_HANDLE_INVALID,
    CKR_OPERATION_NOT_INITIALIZED,
    CKR_PIN_INCORRECT,
    CKR_SESSION_HANDLE_INVALID,
    CKR_USER_NOT_LOGGED_IN,
    CKR_ATTRIBUTE_TYPE_INVALID,
    CKR_BUFFER_TOO_SMALL,
    CKR_CRYPTOKI_NOT_INITIALIZED,
    CKR_CRYPTOKI_ALREADY_INITIALIZED,
    CKR_USER_ALREADY_LOGGED_IN,
    CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
    CKR_VENDOR_DEFINED | 1,
    CK_RV{1} << 32,
};
// Counts and lengths at the edges: of the RSA blocks, of 32 bits, and of what the library's
// allocations can hold.
constexpr CK_ULONG kValues[] = {
    0,
    1,
    2,
    3,
    255,
    256,
    257,
    511,
    512,
    513,
    0x7FFFFFFFu,
    0xFFFFFFFFu,
    CK_ULONG{1} << 32,
    (CK_ULONG{1} << 32) + 1,
    ~CK_ULONG{0},
    QORV_ALLOCATION_EDGES,
};

template <typename T, std::size_t N>
T pick(FuzzedDataProvider& in, const T (&table)[N]) {
  return table[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// A failure code; never CKR_OK, since a call that does nothing must not claim success.
inline CK_RV pick_code(FuzzedDataProvider& in) {
  const CK_RV rv = in.ConsumeBool() ? pick(in, kCodes) : in.ConsumeIntegral<CK_RV>();
  return rv == CKR_OK ? CKR_GENERAL_ERROR : rv;
}
inline CK_ULONG pick_value(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? pick(in, kValues) : in.ConsumeIntegralInRange<CK_ULONG>(0, 4096);
}

// What the input made of the calls that decide how an operation may leave the module, and
// how the double stood at each C_Finalize, before it cleared everything.
struct Watch {
  bool found_initialized = false;  // another user initialised the module (a lie)
  bool another_user = false;       // ... and holds a session and a login
  bool initialize_seen = false;
  bool first_initialize_failed = false;  // the input answered the operation's C_Initialize
  int failed_logins = 0;
  int failed_logouts = 0;
  int failed_closes = 0;
  int most_sessions_at_finalize = 0;
  bool logged_in_at_finalize = false;
};
inline Watch& watch() {
  static Watch w;
  return w;
}

inline void note(td::Fn fn, const td::Turn& turn) {
  Watch& w = watch();
  const bool failed = turn.kind == td::Turn::kFail;
  if (fn == td::Fn::Initialize && !w.initialize_seen) {
    w.initialize_seen = true;
    w.first_initialize_failed = failed;
  }
  w.failed_logins += fn == td::Fn::Login && failed ? 1 : 0;
  w.failed_logouts += fn == td::Fn::Logout && failed ? 1 : 0;
  w.failed_closes += fn == td::Fn::CloseSession && failed ? 1 : 0;
  if (fn == td::Fn::Finalize) {
    w.most_sessions_at_finalize = std::max(w.most_sessions_at_finalize, td::open_sessions());
    w.logged_in_at_finalize = w.logged_in_at_finalize || td::logged_in();
  }
}

// The lies of a broken or hostile module that the input tells the double, each on for the
// whole run. Call after the slots are chosen: another user's session is opened on the first.
inline void choose_lies(FuzzedDataProvider& in) {
  const auto lies = in.ConsumeIntegral<std::uint8_t>();
  const td::Lie kLies[] = {
      td::Lie::kStaleHandleOnEmptySearch, td::Lie::kEndlessSearch,  td::Lie::kGarbageOutputs,
      td::Lie::kLengthClaimsMore,         td::Lie::kAllOnesSession,
  };
  for (std::size_t i = 0; i < sizeof kLies / sizeof kLies[0]; ++i) {
    if ((lies >> i & 1) != 0) {
      td::lie(kLies[i]);
    }
  }
  if ((lies & 0x20) != 0) {
    td::lie(td::Lie::kSlotsGrowBetweenCalls, in.ConsumeIntegralInRange(1, 4));
  }
  Watch& w = watch();
  w = Watch{};
  w.another_user = (lies & 0xC0) == 0xC0;
  w.found_initialized = (lies & 0x80) != 0;
  if (w.another_user) {
    td::lie(td::Lie::kUserAlreadyLoggedIn);
  } else if (w.found_initialized) {
    td::lie(td::Lie::kAlreadyInitialized);
  }
}

// From now on the input decides each module call: its normal work, a failure, or an odd
// count or length. Calls made once the input is used up do their normal work.
inline void script_calls(FuzzedDataProvider& in) {
  td::choose_with([&in](td::Fn fn) -> td::Turn {
    td::Turn turn;
    if (in.remaining_bytes() > 0) {
      const auto kind = in.ConsumeIntegral<std::uint8_t>();
      if (kind >= 208) {
        turn = {td::Turn::kAnswer, CKR_OK, pick_value(in)};
      } else if (kind >= 160) {
        turn = {td::Turn::kFail, pick_code(in), 0};
      }
    }
    note(fn, turn);
    return turn;
  });
}

// Text or bytes of up to `max` bytes; empty strings and zero bytes included.
inline std::string some_text(FuzzedDataProvider& in, std::size_t max) {
  return in.ConsumeRandomLengthString(max);
}
inline td::Bytes some_bytes(FuzzedDataProvider& in, std::size_t max) {
  return td::bytes_of(in.ConsumeRandomLengthString(max));
}

// The slots that hold a token: none to three, the first one usually the double's default.
inline void choose_slots(FuzzedDataProvider& in) {
  auto& slots = td::token().slots;
  slots.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3), 7);
  for (std::size_t i = 1; i < slots.size(); ++i) {
    slots[i] = in.ConsumeIntegral<CK_SLOT_ID>();
  }
}

// A boolean attribute of `key` as the input makes it: absent, CK_FALSE, CK_TRUE, any byte, or
// a value of another length than a CK_BBOOL's.
inline void give_flag(FuzzedDataProvider& in, CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return;
    case 1:
      td::set_attribute(key, type, {CK_FALSE});
      return;
    case 2:
      td::set_attribute(key, type, {CK_TRUE});
      return;
    case 3:
      td::set_attribute(key, type, {in.ConsumeIntegral<std::uint8_t>()});
      return;
    default:
      td::set_attribute(key, type, in.ConsumeBool() ? td::Bytes{} : td::Bytes{CK_TRUE, CK_TRUE});
      return;
  }
}

// Whether the private keys get CKA_SIGN and CKA_DECRYPT from the input. Only a target that
// reads them asks for them, so that the other targets' seeds decode as they always did.
enum class KeyUsages { kNone, kFromInput };

// Up to four objects, certificates or private keys, with labels, values, moduli and cipher
// outputs from the input, and the keys' usages as asked.
inline void fill_objects(FuzzedDataProvider& in, KeyUsages usages = KeyUsages::kNone) {
  const int count = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    if (in.ConsumeBool()) {
      td::add_certificate(some_text(in, 40), some_bytes(in, 600));
      continue;
    }
    const CK_OBJECT_HANDLE key =
        td::add_private_key(some_text(in, 40), some_bytes(in, 520), some_bytes(in, 520));
    if (usages == KeyUsages::kFromInput) {
      give_flag(in, key, CKA_SIGN);
      give_flag(in, key, CKA_DECRYPT);
    }
  }
}

// The label an operation asks for: one of the objects' labels, or any text.
inline std::string some_alias(FuzzedDataProvider& in) {
  const auto& objects = td::token().objects;
  if (objects.empty() || in.ConsumeBool()) {
    return some_text(in, 40);
  }
  return objects[in.ConsumeIntegralInRange<std::size_t>(0, objects.size() - 1)].label;
}

// The token information record, byte for byte from the input.
inline void fill_token_info(FuzzedDataProvider& in) {
  const td::Bytes bytes = in.ConsumeBytes<std::uint8_t>(sizeof(CK_TOKEN_INFO));
  if (!bytes.empty()) {
    std::memcpy(&td::token().info, bytes.data(), bytes.size());
  }
}

}  // namespace fuzz

namespace fuzz {

// After a card operation: it left no session or login of its own, neither at a C_Finalize
// nor after it, unless the input failed the C_CloseSession or C_Logout that would have ended
// it. Where the operation initialised the module its last call is C_Finalize; a module that
// another user initialised is never finalised, and that user's session stays open and logged
// in unless the input refused the operation's login (whose teardown then logs out).
inline void check_module_left_as_found() {
  const Watch& w = watch();
  if (td::journal().empty()) {
    return;  // refused before the module
  }
  const int others = w.another_user ? 1 : 0;
  const bool may_leave_login = w.failed_logouts + w.failed_closes > 0 || w.another_user;
  FUZZ_CHECK(w.most_sessions_at_finalize - others <= w.failed_closes);
  FUZZ_CHECK(!w.logged_in_at_finalize || may_leave_login);
  if (td::initialized()) {
    FUZZ_CHECK(td::open_sessions() - others <= w.failed_closes);
    FUZZ_CHECK(!td::logged_in() || may_leave_login);
  }
  if (w.first_initialize_failed) {
    return;  // the input, not the module, told the operation how the module stood
  }
  if (!w.found_initialized) {
    FUZZ_CHECK(td::journal().back().fn == td::Fn::Finalize);
    return;
  }
  FUZZ_CHECK(td::initialized() && td::count(td::Fn::Finalize) == 0);
  if (w.another_user) {
    FUZZ_CHECK(td::open_sessions() >= 1);
    FUZZ_CHECK(td::logged_in() || w.failed_logins > 0);
  }
}

}  // namespace fuzz

// libFuzzer calls this once before the runs: the log stand-in writes nothing (its lines are
// still formatted), so that the runs are not slowed by output.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  hostlog::set_stream_enabled(false);
  return 0;
}

#endif  // QORV_FUZZ_FUZZ_SUPPORT_H
