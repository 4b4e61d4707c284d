// Shared by the fuzz targets: a quiet token double whose every call the input may make fail
// or answer with an odd count or length.
#ifndef QORV_FUZZ_FUZZ_SUPPORT_H
#define QORV_FUZZ_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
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
    CKR_VENDOR_DEFINED | 1,
    CK_RV{1} << 32,
};
// Counts and lengths at the edges.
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

// From now on the input decides each module call: its normal work, a failure, or an odd
// count or length. Calls made once the input is used up do their normal work.
inline void script_calls(FuzzedDataProvider& in) {
  td::choose_with([&in](td::Fn /*fn*/) -> td::Turn {
    if (in.remaining_bytes() == 0) {
      return {};
    }
    const auto kind = in.ConsumeIntegral<std::uint8_t>();
    if (kind < 160) {
      return {};
    }
    if (kind < 208) {
      return {td::Turn::kFail, pick_code(in), 0};
    }
    return {td::Turn::kAnswer, CKR_OK, pick_value(in)};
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

// Up to four objects, certificates or private keys, with labels, values, moduli and cipher
// outputs from the input.
inline void fill_objects(FuzzedDataProvider& in) {
  const int count = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    if (in.ConsumeBool()) {
      td::add_certificate(some_text(in, 40), some_bytes(in, 600));
    } else {
      td::add_private_key(some_text(in, 40), some_bytes(in, 520), some_bytes(in, 520));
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

// Whether the operation left the module as it found it: finalised at its end (C_Finalize was
// its last call) unless C_Initialize said another user had initialised it already.
inline bool module_left_as_found() {
  const std::vector<td::Call>& journal = td::journal();
  return journal.empty() || journal.back().fn == td::Fn::Finalize ||
         (journal.front().fn == td::Fn::Initialize &&
          journal.front().rv == CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

}  // namespace fuzz

// libFuzzer calls this once before the runs: the log stand-in writes nothing (its lines are
// still formatted), so that the runs are not slowed by output.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  hostlog::set_stream_enabled(false);
  return 0;
}

// Ends the run when an invariant fails; libFuzzer keeps the input that broke it.
#define FUZZ_CHECK(condition)                                            \
  do {                                                                   \
    if (!(condition)) {                                                  \
      (void)std::fprintf(stderr, "fuzz check failed: %s\n", #condition); \
      std::abort();                                                      \
    }                                                                    \
  } while (false)

#endif  // QORV_FUZZ_FUZZ_SUPPORT_H
