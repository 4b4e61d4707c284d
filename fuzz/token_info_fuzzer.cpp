// Token information against a token whose record bytes, slots, lies and every answer come from
// the input. The caller gets the token's record or, when it cannot be read, a zero one.
// Every run also checks how the operation left the module (fuzz::check_module_left_as_found).
#include <cstring>

#include "card/card_ops.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::td::reset();
  fuzz::fill_token_info(in);
  fuzz::choose_slots(in);
  fuzz::choose_lies(in);
  fuzz::script_calls(in);

  const CK_TOKEN_INFO info = qorv_pkcs11_get_token_info();
  const CK_TOKEN_INFO zero{};
  FUZZ_CHECK(std::memcmp(&info, &fuzz::td::token().info, sizeof info) == 0 ||
             std::memcmp(&info, &zero, sizeof info) == 0);
  fuzz::check_module_left_as_found();
  return 0;
}
