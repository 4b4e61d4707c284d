// The held session against a token whose objects, PIN, slots, lies and every answer come from
// the input, and a sequence of steps the input chooses: signatures and decryptions with any
// key index and the right PIN or another, the card pulled out and put back, its serial number
// changed, then the close. Every operation that succeeds gives an output of the key the open
// read (the same label and modulus), of the block's length; and after the close no session or
// login of the held session's is left, the module finalised exactly when it initialised it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "card/card_ops.h"
#include "fuzz_support.h"

namespace {

namespace td = fuzz::td;

// The key the open read, as the check of an operation's output needs it.
struct KeyRead {
  td::Bytes label;
  td::Bytes modulus;
};

std::vector<KeyRead> keys_read(const HeldContents& contents) {
  std::vector<KeyRead> keys;
  for (std::size_t i = 0; i < contents.key_count; ++i) {
    const HeldKey& key = contents.keys[i];
    const unsigned char* label = key.label.bytes.get();
    const unsigned char* modulus = key.modulus.bytes.get();
    keys.push_back(
        {td::Bytes(label, label + key.label.size), td::Bytes(modulus, modulus + key.modulus.size)});
  }
  return keys;
}

// Whether the bytes the open read are `value` as the module gave them. A module whose lengths
// the input makes claim more or less than it wrote gives a longer value (zeros, or garbage,
// after the bytes) or a shorter one (cut): as the library reads it, one is a prefix of the other.
bool read_as(const td::Bytes& read, const td::Bytes& value) {
  const std::size_t common = std::min(read.size(), value.size());
  return std::equal(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(common),
                    value.begin());
}

// Whether `output` is what a private key of the token with the label and modulus read at the
// open writes for `input` (as its module's answer gives it): never another key's.
bool output_of(const KeyRead& key, td::Fn fn, const td::Bytes& input, const td::Bytes& output) {
  for (const td::Object& object : td::token().objects) {
    if (object.cls == CKO_PRIVATE_KEY && read_as(key.label, td::bytes_of(object.label)) &&
        read_as(key.modulus, object.modulus) &&
        read_as(output, td::key_output(fn, object, input))) {
      return true;
    }
  }
  return false;
}

// One operation as the input makes it, and the check of its outcome.
void operate(FuzzedDataProvider& in, std::uint64_t handle, const std::vector<KeyRead>& keys) {
  const bool sign = in.ConsumeBool();
  const auto key = in.ConsumeIntegralInRange<std::size_t>(0, keys.size());
  const std::string pin = in.ConsumeBool() ? td::token().pin : fuzz::some_text(in, 8);
  const td::Bytes input = fuzz::some_bytes(in, kMaxRsaBlockBytes + 8);
  const bool padding = in.ConsumeBool();
  std::vector<unsigned char> out(kMaxRsaBlockBytes);
  unsigned int out_len = 0;
  const HeldOutcome outcome =
      sign ? held_session_sign(handle, key, input.data(), input.size(), padding, pin.c_str(),
                               pin.size(), out.data(), &out_len)
           : held_session_decrypt(handle, key, input.data(), input.size(), padding, pin.c_str(),
                                  pin.size(), out.data(), &out_len);
  if (outcome.status != HeldStatus::kDone) {
    FUZZ_CHECK(out_len == 0 && outcome.result != 0);
    return;
  }
  FUZZ_CHECK(key < keys.size() && out_len <= kMaxRsaBlockBytes);
  FUZZ_CHECK(sign ? out_len > 0 : out_len <= input.size());
  const td::Bytes output(out.begin(), out.begin() + out_len);
  FUZZ_CHECK(output_of(keys[key], sign ? td::Fn::Sign : td::Fn::Decrypt, input, output));
}

// The steps between the open and the close.
void run_steps(FuzzedDataProvider& in, std::uint64_t handle, const std::vector<KeyRead>& keys) {
  const int steps = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < steps; ++i) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0:
        td::remove_token();
        break;
      case 1:
        td::insert_token();
        break;
      case 2:
        td::token().info.serialNumber[in.ConsumeIntegralInRange(0, 15)] ^= 1;
        break;
      default:
        operate(in, handle, keys);
        break;
    }
  }
}

// After the close: no session or login of the held session's left, at a C_Finalize or after,
// unless the input failed the C_CloseSession or C_Logout that would have ended it; the module
// finalised where the session initialised it, and a module another user initialised never
// finalised.
void check_let_go() {
  const fuzz::Watch& w = fuzz::watch();
  const int others = w.another_user ? 1 : 0;
  const bool may_leave_login = w.failed_logouts + w.failed_closes > 0 || w.another_user;
  FUZZ_CHECK(w.most_sessions_at_finalize - others <= w.failed_closes);
  FUZZ_CHECK(!w.logged_in_at_finalize || may_leave_login);
  if (w.found_initialized) {
    FUZZ_CHECK(td::initialized() && td::count(td::Fn::Finalize) == 0);
    return;
  }
  // A refused C_Finalize leaves the module initialised; a C_Initialize answered by the input
  // (already initialised, say, when it was not) tells the session how the module stood.
  bool told_otherwise = false;
  for (const td::Call& call : td::journal()) {
    told_otherwise = told_otherwise || (call.fn == td::Fn::Finalize && call.rv != CKR_OK) ||
                     (call.fn == td::Fn::Initialize && call.rv != CKR_OK);
  }
  FUZZ_CHECK(!td::initialized() || told_otherwise);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  td::reset();
  td::token().pin = fuzz::some_text(in, 8);
  fuzz::fill_objects(in, fuzz::KeyUsages::kFromInput);
  fuzz::choose_slots(in);
  const std::string pin = in.ConsumeBool() ? td::token().pin : fuzz::some_text(in, 8);
  fuzz::choose_lies(in);
  fuzz::script_calls(in);

  std::uint64_t handle = 0;
  HeldContents contents;
  const HeldOutcome opened = held_session_open(pin.data(), pin.size(), &handle, &contents);
  if (opened.status != HeldStatus::kDone) {
    FUZZ_CHECK(handle == 0 && contents.key_count == 0 && opened.result != 0);
    check_let_go();
    return 0;
  }
  FUZZ_CHECK(handle != 0 && pin == td::token().pin);
  run_steps(in, handle, keys_read(contents));
  FUZZ_CHECK(held_session_close(handle).status == HeldStatus::kDone);
  FUZZ_CHECK(held_session_close(handle).status == HeldStatus::kClosed);
  check_let_go();
  return 0;
}
