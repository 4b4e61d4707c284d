// The alias enumeration against a token whose objects, slots, lies and every answer come from
// the input: it must end without a crash, leak or undefined behaviour, and every node of a list
// holds a label. (What the label bytes are is the module's word: a length it claims within the
// buffer is taken as written.)
// Every run also checks how the operation left the module (fuzz::check_module_left_as_found).
#include "card/card_ops.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::td::reset();
  fuzz::fill_objects(in);
  fuzz::choose_slots(in);
  fuzz::choose_lies(in);
  fuzz::script_calls(in);

  PKCS11_all_aliases_st* list = qorv_pkcs11_get_all_aliases();
  for (const PKCS11_all_aliases_st* node = list; node != nullptr; node = node->next) {
    FUZZ_CHECK(node->alias != nullptr);
  }
  free_alias_list(list);
  fuzz::check_module_left_as_found();
  return 0;
}
