// Encryption (the card's signing) against a token whose objects, PIN, slots, lies and every
// answer come from the input. The output area holds one block, as the operation's callers promise.
// Every run also checks how the operation left the module (fuzz::check_module_left_as_found).
#include <vector>

#include "card/card_ops.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::td::reset();
  fuzz::td::token().pin = fuzz::some_text(in, 8);
  fuzz::fill_objects(in);
  fuzz::choose_slots(in);
  const std::string alias = fuzz::some_alias(in);
  const std::string pin = in.ConsumeBool() ? fuzz::td::token().pin : fuzz::some_text(in, 8);
  const fuzz::td::Bytes input = fuzz::some_bytes(in, kMaxRsaBlockBytes + 8);
  const bool padding = in.ConsumeBool();
  fuzz::choose_lies(in);
  fuzz::script_calls(in);

  std::vector<unsigned char> out(kMaxRsaBlockBytes);
  unsigned int out_len = 0xC0FFEE;
  const int result =
      qorv_pkcs11_encrypt(alias.c_str(), static_cast<unsigned>(alias.size()), input.data(),
                          input.size(), pin.data(), pin.size(), padding, out.data(), &out_len);
  if (fuzz::td::journal().empty()) {
    FUZZ_CHECK(result == kArgumentRefused && out_len == 0xC0FFEE);
  } else if (result != 0) {
    FUZZ_CHECK(out_len == 0);
  } else {
    FUZZ_CHECK(out_len > 0 && out_len <= kMaxRsaBlockBytes && pin == fuzz::td::token().pin);
  }
  fuzz::check_module_left_as_found();
  return 0;
}
