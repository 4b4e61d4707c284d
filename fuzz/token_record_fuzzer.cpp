// The forwarding stand-in's conversion of the token information record, from the natural
// layout a PKCS #11 module writes to the packed 204 bytes the library reads. Each field must
// arrive with its bytes unchanged, and nothing may be written past the packed record.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "fuzz_support.h"
#include "host/qorv_module/token_record.h"

namespace {

using forwarder::NativeTokenInfo;

struct Field {
  std::size_t packed;  // offset in CK_TOKEN_INFO
  std::size_t native;  // offset in NativeTokenInfo
  std::size_t size;
};

#define QORV_FIELD(name) \
  { offsetof(CK_TOKEN_INFO, name), offsetof(NativeTokenInfo, name), sizeof(CK_TOKEN_INFO::name) }
constexpr Field kFields[] = {
    QORV_FIELD(label),
    QORV_FIELD(manufacturerID),
    QORV_FIELD(model),
    QORV_FIELD(serialNumber),
    QORV_FIELD(flags),
    QORV_FIELD(ulMaxSessionCount),
    QORV_FIELD(ulSessionCount),
    QORV_FIELD(ulMaxRwSessionCount),
    QORV_FIELD(ulRwSessionCount),
    QORV_FIELD(ulMaxPinLen),
    QORV_FIELD(ulMinPinLen),
    QORV_FIELD(ulTotalPublicMemory),
    QORV_FIELD(ulFreePublicMemory),
    QORV_FIELD(ulTotalPrivateMemory),
    QORV_FIELD(ulFreePrivateMemory),
    QORV_FIELD(hardwareVersion),
    QORV_FIELD(firmwareVersion),
    QORV_FIELD(utcTime),
};
#undef QORV_FIELD

constexpr std::size_t kFieldBytes() {
  std::size_t total = 0;
  for (const Field& field : kFields) {
    total += field.size;
  }
  return total;
}
static_assert(kFieldBytes() == sizeof(CK_TOKEN_INFO), "every byte of the record is a field's");

constexpr unsigned char kUnwritten = 0xEE;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The module's record, byte for byte from the input (its padding included).
  unsigned char native_bytes[sizeof(NativeTokenInfo)] = {};
  std::memcpy(native_bytes, data, std::min(size, sizeof native_bytes));
  NativeTokenInfo native;
  std::memcpy(&native, native_bytes, sizeof native);

  unsigned char packed[sizeof(CK_TOKEN_INFO) + 16];
  std::memset(packed, kUnwritten, sizeof packed);
  forwarder::copy_token_info(native, reinterpret_cast<CK_TOKEN_INFO*>(packed));

  for (const Field& field : kFields) {
    FUZZ_CHECK(std::memcmp(packed + field.packed, native_bytes + field.native, field.size) == 0);
  }
  for (std::size_t i = sizeof(CK_TOKEN_INFO); i < sizeof packed; ++i) {
    FUZZ_CHECK(packed[i] == kUnwritten);
  }
  return 0;
}
