// The PIN check against a token whose PIN, tries, device error, slots, lies and every answer
// come from the input.
// Every run also checks how the operation left the module (fuzz::check_module_left_as_found).
#include "card/card_ops.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::td::reset();
  fuzz::td::Token& token = fuzz::td::token();
  token.pin = fuzz::some_text(in, 16);
  const std::string pin = in.ConsumeBool() ? token.pin : fuzz::some_text(in, 16);
  const bool null_pin = in.ConsumeIntegral<std::uint8_t>() == 0;
  token.tries_left = in.ConsumeIntegralInRange(0, 15);
  token.device_error = in.ConsumeBool() ? ~CK_ULONG{0} : in.ConsumeIntegral<CK_ULONG>();
  fuzz::choose_slots(in);
  fuzz::choose_lies(in);
  fuzz::script_calls(in);

  const int result = qorv_pkcs11_verify_pin(null_pin ? nullptr : pin.data(), pin.size());
  if (null_pin || pin.empty()) {
    FUZZ_CHECK(result == kArgumentRefused && fuzz::td::journal().empty());
  }
  // The double logs the user in only with its PIN, so success means the PIN was right.
  FUZZ_CHECK(result != 0 || pin == token.pin);
  fuzz::check_module_left_as_found();
  return 0;
}
