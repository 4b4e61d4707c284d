// The held session against a token whose objects, PIN, slots, lies and every answer come from
// the input, and a sequence of steps the input chooses: signatures, decryptions and EC key
// agreements with any key index and the right PIN or another, the card pulled out and put
// back, its serial number changed, then the close. Every operation that succeeds gives an
// output of the key the open read (the same label and modulus or EC parameters), of the
// block's length or the curve's; and after the close no session or login of the held
// session's is left, the module finalised exactly when it initialised it.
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
  td::Bytes ec_params;
};

// The DER OID of P-256, as CKA_EC_PARAMS holds it.
const td::Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Some private keys made EC keys, on P-256 or on parameters from the input, with a derived
// secret from the input (of P-256's size or not).
void make_some_keys_ec(FuzzedDataProvider& in) {
  for (std::size_t i = 0; i < td::token().objects.size(); ++i) {
    const td::Object& object = td::token().objects[i];
    if (object.cls != CKO_PRIVATE_KEY || !in.ConsumeBool()) {
      continue;
    }
    const CK_OBJECT_HANDLE key = 0x200 + i;
    CK_KEY_TYPE ec = CKK_EC;
    td::Bytes type(sizeof ec);
    std::memcpy(type.data(), &ec, sizeof ec);
    td::set_attribute(key, CKA_KEY_TYPE, type);
    td::set_attribute(key, CKA_EC_PARAMS, in.ConsumeBool() ? kP256 : fuzz::some_bytes(in, 12));
    td::set_attribute(key, td::kDerivedValue,
                      in.ConsumeBool() ? td::Bytes(32, 0x5C) : fuzz::some_bytes(in, 70));
  }
}

td::Bytes attribute(const td::Object& object, CK_ATTRIBUTE_TYPE type) {
  const auto it = object.attributes.find(type);
  return it != object.attributes.end() ? it->second : td::Bytes{};
}

std::vector<KeyRead> keys_read(const HeldContents& contents) {
  std::vector<KeyRead> keys;
  for (std::size_t i = 0; i < contents.key_count; ++i) {
    const HeldKey& key = contents.keys[i];
    const unsigned char* label = key.label.bytes.get();
    const unsigned char* modulus = key.modulus.bytes.get();
    const unsigned char* params = key.ec_params.bytes.get();
    keys.push_back({td::Bytes(label, label + key.label.size),
                    td::Bytes(modulus, modulus + key.modulus.size),
                    td::Bytes(params, params + key.ec_params.size)});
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

// What a private key of the token writes for `input` with `fn` (a C_DeriveKey: the secret's
// value, whole).
td::Bytes expected_output(td::Fn fn, const td::Object& key, const td::Bytes& input) {
  if (fn != td::Fn::DeriveKey) {
    return td::key_output(fn, key, input);
  }
  const td::Bytes derived = attribute(key, td::kDerivedValue);
  return derived.empty() ? td::Bytes(32, 0xEC) : derived;
}

// Whether `output` is what a private key of the token with the label and modulus (or EC
// parameters) read at the open writes for `input` (as its module's answer gives it): never
// another key's. A secret is the key's whole.
bool output_of(const KeyRead& key, td::Fn fn, const td::Bytes& input, const td::Bytes& output) {
  for (const td::Object& object : td::token().objects) {
    const td::Bytes expected = expected_output(fn, object, input);
    if (object.cls == CKO_PRIVATE_KEY && read_as(key.label, td::bytes_of(object.label)) &&
        read_as(key.modulus, object.modulus) &&
        read_as(key.ec_params, attribute(object, CKA_EC_PARAMS)) &&
        (fn == td::Fn::DeriveKey ? output == expected : read_as(output, expected))) {
      return true;
    }
  }
  return false;
}

// One operation as the input makes it, and the check of its outcome.
void operate(FuzzedDataProvider& in, std::uint64_t handle, const std::vector<KeyRead>& keys) {
  const int kind = in.ConsumeIntegralInRange(0, 2);
  const bool sign = kind == 0;
  const bool derive = kind == 2;
  const auto key = in.ConsumeIntegralInRange<std::size_t>(0, keys.size());
  const std::string pin = in.ConsumeBool() ? td::token().pin : fuzz::some_text(in, 8);
  const td::Bytes input = fuzz::some_bytes(in, kMaxRsaBlockBytes + 8);
  const bool padding = in.ConsumeBool();
  std::vector<unsigned char> out(kMaxRsaBlockBytes);
  unsigned int out_len = 0;
  td::Bytes point = input;
  if (derive && in.ConsumeBool()) {
    point.assign(65, 0x77);  // a P-256 point as the library takes it
    point[0] = 0x04;
  }
  const HeldOutcome outcome =
      derive ? held_session_derive(handle, key, point.data(), point.size(), pin.c_str(), pin.size(),
                                   out.data(), &out_len)
      : sign ? held_session_sign(handle, key, input.data(), input.size(), padding, pin.c_str(),
                                 pin.size(), out.data(), &out_len)
             : held_session_decrypt(handle, key, input.data(), input.size(), padding, pin.c_str(),
                                    pin.size(), out.data(), &out_len);
  if (outcome.status != HeldStatus::kDone) {
    FUZZ_CHECK(out_len == 0 && outcome.result != 0);
    return;
  }
  FUZZ_CHECK(key < keys.size() && out_len <= kMaxRsaBlockBytes);
  FUZZ_CHECK(sign || derive ? out_len > 0 : out_len <= input.size());
  const td::Bytes& params = keys[key].ec_params;
  FUZZ_CHECK(!derive || out_len == ec_curve_bytes(params.data(), params.size()));
  const td::Bytes output(out.begin(), out.begin() + out_len);
  const td::Fn fn = derive ? td::Fn::DeriveKey : sign ? td::Fn::Sign : td::Fn::Decrypt;
  FUZZ_CHECK(output_of(keys[key], fn, input, output));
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
  make_some_keys_ec(in);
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
