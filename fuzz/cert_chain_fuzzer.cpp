// Certificate retrieval against a token whose objects, slots, lies and every answer come from
// the input. A record carries a value of at least one byte followed by its zero byte. (What the
// bytes are is the module's word: a length it claims within the buffer is taken as written.)
// Every run also checks how the operation left the module (fuzz::check_module_left_as_found).
#include <string>

#include "card/card_ops.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::td::reset();
  fuzz::fill_objects(in);
  fuzz::choose_slots(in);
  const std::string alias = fuzz::some_alias(in);
  const bool null_alias = in.ConsumeIntegral<std::uint8_t>() == 0;
  fuzz::choose_lies(in);
  fuzz::script_calls(in);

  PKCS11_CERT_BYTES* record = qorv_pkcs11_getCertChain(null_alias ? nullptr : alias.c_str());
  if (record != nullptr) {
    FUZZ_CHECK(!null_alias && record->cert_id == alias.c_str() && record->cert_len > 0);
    FUZZ_CHECK(record->cert_data[record->cert_len] == 0);
  }
  free_cert_bytes(record);
  fuzz::check_module_left_as_found();
  return 0;
}
