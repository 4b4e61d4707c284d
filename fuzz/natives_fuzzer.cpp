// The six natives of Card and the one of CardKeys (list), through the unit tests' JNI
// environment in memory, against a token whose objects, PIN, slots, record, lies and every
// answer come from the input, and so do the native's arguments (null or not, strings and char
// arrays of any UTF-16 units, byte arrays of any length) and which array, string or object the
// VM refuses. Each input runs twice on the same token with the same answers: first through the
// card operation itself, then through the native. The native must hand back the operation's
// result, converted (a byte array, a String[], a CardInfo, a CardKeys), or null only where the
// VM refused it something; make the same module calls, unless it stopped before the card; leave
// the module as the operation does; and wipe every UTF-16 copy it made of a string or a char
// array.
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "card/card_ops.h"
#include "fake_jni_env.h"
#include "fuzz_support.h"
#include "jni/jni_bridge.h"
#include "wipe_observer.h"

namespace {

namespace td = fuzz::td;
using Units = std::u16string;
using JavaBytes = std::vector<jbyte>;

enum class Native { kVerifyPin, kDecrypt, kEncrypt, kCertChain, kAliases, kCardInfo, kListKeys };

// One call as the input makes it: the native, its arguments, and the nth array, string and
// object that the VM refuses (0: none).
struct Call {
  Native native = Native::kVerifyPin;
  std::optional<Units> alias;
  std::optional<Units> pin;  // a String, or for the key listing a char[]
  std::optional<JavaBytes> data;
  jboolean padding = JNI_FALSE;
  int refuse_array = 0;
  int refuse_string = 0;
  int refuse_object = 0;
};

// What a native hands back, as plain values.
struct Result {
  bool null = false;
  jlong code = 0;
  JavaBytes bytes;
  std::vector<Units> labels;
  std::vector<jint> usages;
  CK_TOKEN_INFO info{};
};

// The UTF-16 units that a Java string of `text` (UTF-8 from the token) holds.
Units units_of(const std::string& text) {
  std::vector<jchar> units(text.size() + 1);
  const std::size_t count =
      decode_utf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), units.data());
  return Units(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(count));
}

// The UTF-8 the library makes of a Java string.
std::string utf8_of(const Units& units) {
  std::string bytes(3 * units.size() + 1, '\0');
  const std::size_t size =
      encode_utf8(reinterpret_cast<const jchar*>(units.data()), units.size(), &bytes[0]);
  bytes.resize(size);
  return bytes;
}

// A string argument: null, a text the token knows (a label or the PIN), or any units.
std::optional<Units> some_string(FuzzedDataProvider& in, const std::string& known) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return std::nullopt;
    case 1:
    case 2: {
      Units units(in.ConsumeIntegralInRange<std::size_t>(0, 24), u'\0');
      for (char16_t& unit : units) {
        unit = in.ConsumeIntegral<char16_t>();
      }
      return units;
    }
    default:
      return units_of(known);
  }
}

std::optional<JavaBytes> some_data(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    return std::nullopt;
  }
  const auto length = in.ConsumeIntegralInRange<std::size_t>(0, kMaxRsaBlockBytes + 88);
  JavaBytes data(length, static_cast<jbyte>(in.ConsumeIntegral<std::uint8_t>()));
  return data;
}

// Makes the token, the call and the module's answers from the input: the same every time for
// the same bytes.
Call prepare(FuzzedDataProvider& in) {
  td::reset();
  Call call;
  call.native = static_cast<Native>(in.ConsumeIntegralInRange(0, 6));
  td::token().pin = fuzz::some_text(in, 8);
  fuzz::fill_objects(
      in, call.native == Native::kListKeys ? fuzz::KeyUsages::kFromInput : fuzz::KeyUsages::kNone);
  if (call.native == Native::kCardInfo) {
    fuzz::fill_token_info(in);
  }
  fuzz::choose_slots(in);
  call.alias = some_string(in, fuzz::some_alias(in));
  call.pin = some_string(in, td::token().pin);
  call.data = some_data(in);
  call.padding = in.ConsumeIntegral<jboolean>();
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    call.refuse_array = in.ConsumeIntegralInRange(1, 3);
    call.refuse_string = in.ConsumeIntegralInRange(0, 4);
    call.refuse_object = in.ConsumeIntegralInRange(0, 4);
  }
  fuzz::choose_lies(in);
  fuzz::script_calls(in);
  return call;
}

// ---------------------------------------------------------------------------------------------
// The card operations themselves, with the native's own refusals of its arguments

// An alias that holds U+0000 would name another label: the natives refuse it.
bool names_another_label(const std::string& alias) {
  return std::strlen(alias.c_str()) != alias.size();
}

JavaBytes cipher(const Call& call, CipherOperation operation) {
  if (!call.alias || !call.pin || !call.data || call.data->size() > kMaxRsaBlockBytes) {
    return {};
  }
  const std::string alias = utf8_of(*call.alias);
  if (names_another_label(alias)) {
    return {};
  }
  const std::string pin = utf8_of(*call.pin);
  const std::vector<unsigned char> data(call.data->begin(), call.data->end());
  unsigned char out[kMaxRsaBlockBytes] = {};
  unsigned int length = 0;
  RefusedLogin refused = RefusedLogin::kNone;
  const int result =
      operation(alias.c_str(), static_cast<unsigned>(alias.size()), data.data(),
                static_cast<unsigned>(data.size()), {pin.c_str(), pin.size(), nullptr, 0},
                call.padding == JNI_TRUE, out, &length, &refused);
  return result == 0 ? JavaBytes(out, out + length) : JavaBytes();
}

JavaBytes cert_chain(const Call& call) {
  if (!call.alias) {
    return {};
  }
  const std::string alias = utf8_of(*call.alias);
  if (names_another_label(alias)) {
    return {};
  }
  const MallocPtr<PKCS11_CERT_BYTES> record(qorv_pkcs11_getCertChain(alias.c_str()));
  return record ? JavaBytes(record->cert_data, record->cert_data + record->cert_len) : JavaBytes();
}

std::vector<Units> aliases() {
  const MallocPtr<PKCS11_all_aliases_st> list(qorv_pkcs11_get_all_aliases());
  std::vector<Units> labels;
  for (const PKCS11_all_aliases_st* node = list.get(); node != nullptr; node = node->next) {
    labels.push_back(units_of(node->alias));
  }
  return labels;
}

// The key listing, with the native's own refusal of a null PIN: its code, and each key's label
// (the node's text, as a Java string holds it) and usage bits.
Result private_keys(const Call& call) {
  Result result;
  if (!call.pin) {
    result.code = kArgumentRefused;
    return result;
  }
  const std::string pin = utf8_of(*call.pin);
  PrivateKeyNode* listed = nullptr;
  result.code = qorv_pkcs11_list_private_keys(pin.c_str(), pin.size(), &listed);
  const MallocPtr<PrivateKeyNode> keys(listed);
  for (const PrivateKeyNode* node = keys.get(); node != nullptr; node = node->next) {
    result.labels.push_back(units_of(node->label));
    result.usages.push_back(static_cast<jint>(node->usage));
  }
  return result;
}

Result operation(const Call& call) {
  Result result;
  switch (call.native) {
    case Native::kVerifyPin:
      if (!call.pin) {
        result.code = kArgumentRefused;
      } else {
        const std::string pin = utf8_of(*call.pin);
        result.code = qorv_pkcs11_verify_pin(pin.c_str(), pin.size());
      }
      break;
    case Native::kDecrypt:
      result.bytes = cipher(call, qorv_pkcs11_decrypt_with_pins);
      break;
    case Native::kEncrypt:
      result.bytes = cipher(call, qorv_pkcs11_encrypt_with_pins);
      break;
    case Native::kCertChain:
      result.bytes = cert_chain(call);
      break;
    case Native::kAliases:
      result.labels = aliases();
      break;
    case Native::kCardInfo:
      result.info = qorv_pkcs11_get_token_info();
      break;
    case Native::kListKeys:
      result = private_keys(call);
      break;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The natives, and what they hand back

jstring string_of(fakejni::Env& env, const std::optional<Units>& units) {
  return units ? env.string(*units) : nullptr;
}

jobject run_native(fakejni::Env& env, const Call& call) {
  const jstring alias = string_of(env, call.alias);
  const jstring pin = string_of(env, call.pin);
  const jbyteArray data = call.data ? env.byte_array(*call.data) : nullptr;
  const jcharArray pin_chars = call.pin ? env.char_array(*call.pin) : nullptr;
  env.refuse_array = call.refuse_array;
  env.refuse_string = call.refuse_string;
  env.refuse_object = call.refuse_object;
  switch (call.native) {
    case Native::kDecrypt:
      return native_decrypt(env.get(), nullptr, alias, data, pin, call.padding);
    case Native::kEncrypt:
      return native_encrypt(env.get(), nullptr, alias, data, pin, call.padding);
    case Native::kCertChain:
      return native_get_cert_chain(env.get(), nullptr, alias);
    case Native::kAliases:
      return native_get_aliases(env.get(), nullptr);
    case Native::kListKeys:
      return native_list_private_keys(env.get(), nullptr, pin_chars);
    default:
      return native_get_card_info(env.get(), nullptr);
  }
}

// The object field `name`, which the native must have set.
jobject object_field(const fakejni::Object& object, const char* name) {
  const auto it = object.objects.find(name);
  FUZZ_CHECK(it != object.objects.end());
  return it->second;
}

// The field `name` of a CardInfo: a char[] as one char per byte of the record's text.
std::vector<jchar> chars_field(const fakejni::Object& info, const char* name) {
  return fakejni::chars_of(static_cast<jcharArray>(object_field(info, name)));
}

std::vector<jchar> widened(const CK_UTF8CHAR* text, std::size_t width) {
  return std::vector<jchar>(text, text + width);
}

jlong number(const fakejni::Object& object, const char* name) {
  const auto it = object.numbers.find(name);
  FUZZ_CHECK(it != object.numbers.end());
  return it->second;
}

void check_version(const fakejni::Object& info, const char* name, const CK_VERSION& version) {
  const fakejni::Object& object = fakejni::object_of(object_field(info, name));
  FUZZ_CHECK(object.class_name == QORV_VERSION_CLASS);
  const std::map<std::string, jbyte> bytes = {{"major", static_cast<jbyte>(version.major)},
                                              {"minor", static_cast<jbyte>(version.minor)}};
  FUZZ_CHECK(object.bytes == bytes);
}

// The CardInfo holds the record field by field: texts widened byte for byte, numbers as they
// are, the versions in CK_VERSION objects.
void check_card_info(jobject object, const CK_TOKEN_INFO& record) {
  const fakejni::Object& info = fakejni::object_of(object);
  FUZZ_CHECK(info.class_name == QORV_CARD_INFO_CLASS);
  FUZZ_CHECK(chars_field(info, "label") == widened(record.label, sizeof record.label));
  FUZZ_CHECK(chars_field(info, "manufacturerID") ==
             widened(record.manufacturerID, sizeof record.manufacturerID));
  FUZZ_CHECK(chars_field(info, "model") == widened(record.model, sizeof record.model));
  FUZZ_CHECK(chars_field(info, "serialNumber") ==
             widened(record.serialNumber, sizeof record.serialNumber));
  FUZZ_CHECK(chars_field(info, "utcTime") == widened(record.utcTime, sizeof record.utcTime));
  const CK_ULONG numbers[] = {record.flags,
                              record.ulMaxSessionCount,
                              record.ulSessionCount,
                              record.ulMaxRwSessionCount,
                              record.ulRwSessionCount,
                              record.ulMaxPinLen,
                              record.ulMinPinLen,
                              record.ulTotalPublicMemory,
                              record.ulFreePublicMemory,
                              record.ulTotalPrivateMemory,
                              record.ulFreePrivateMemory};
  const char* const names[] = {"flags",
                               "ulMaxSessionCount",
                               "ulSessionCount",
                               "ulMaxRwSessionCount",
                               "ulRwSessionCount",
                               "ulMaxPinLen",
                               "ulMinPinLen",
                               "ulTotalPublicMemory",
                               "ulFreePublicMemory",
                               "ulTotalPrivateMemory",
                               "ulFreePrivateMemory"};
  for (std::size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
    FUZZ_CHECK(number(info, names[i]) == static_cast<jlong>(numbers[i]));
  }
  check_version(info, "hardwareVersion", record.hardwareVersion);
  check_version(info, "firmwareVersion", record.firmwareVersion);
}

std::vector<Units> texts_of(jobject strings) {
  std::vector<Units> texts;
  for (const jobject text : fakejni::elements_of(static_cast<jobjectArray>(strings))) {
    texts.push_back(fakejni::text_of(static_cast<jstring>(text)));
  }
  return texts;
}

// The CardKeys holds the operation's code widened with its sign, and the list's labels and
// usage bits in list order.
void check_card_keys(jobject object, const Result& expected) {
  const fakejni::Object& keys = fakejni::object_of(object);
  FUZZ_CHECK(keys.class_name == QORV_CARD_KEYS_CLASS);
  FUZZ_CHECK(number(keys, "result") == expected.code);
  FUZZ_CHECK(texts_of(object_field(keys, "labels")) == expected.labels);
  FUZZ_CHECK(fakejni::ints_of(static_cast<jintArray>(object_field(keys, "usages"))) ==
             expected.usages);
}

void check_handed_back(const Call& call, jobject object, const Result& expected) {
  switch (call.native) {
    case Native::kVerifyPin:
      break;
    case Native::kAliases:
      FUZZ_CHECK(texts_of(object) == expected.labels);
      break;
    case Native::kCardInfo:
      check_card_info(object, expected.info);
      break;
    case Native::kListKeys:
      check_card_keys(object, expected);
      break;
    default:
      FUZZ_CHECK(fakejni::bytes_of(static_cast<jbyteArray>(object)) == expected.bytes);
      break;
  }
}

// Whether the VM refused the native one of the things the call told it to refuse.
bool refusal_fired(const fakejni::Env& env, const Call& call) {
  return (call.refuse_array > 0 && env.refuse_array == 0) ||
         (call.refuse_string > 0 && env.refuse_string == 0) ||
         (call.refuse_object > 0 && env.refuse_object == 0);
}

// Each copy that held units (an empty string's or array's holds none).
void check_copies_wiped(const std::vector<fakejni::Region>& copies) {
  for (const fakejni::Region& copy : copies) {
    FUZZ_CHECK(copy.size == 0 ||
               wipes::first_wipe(copy.begin, copy.size, copy.wipes_before).empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider reference_input(data, size);
  const Call call = prepare(reference_input);
  const Result expected = operation(call);
  const std::vector<td::Fn> card_calls = td::calls();

  FuzzedDataProvider native_input(data, size);
  (void)prepare(native_input);
  wipes::clear();
  fakejni::Env env;
  if (call.native == Native::kVerifyPin) {
    const jlong code = native_verify_pin(env.get(), nullptr, string_of(env, call.pin));
    FUZZ_CHECK(code == expected.code);
  } else {
    const jobject object = run_native(env, call);
    FUZZ_CHECK(object != nullptr || refusal_fired(env, call));
    if (object != nullptr) {
      check_handed_back(call, object, expected);
    }
  }
  FUZZ_CHECK(td::journal().empty() || td::calls() == card_calls);
  check_copies_wiped(env.string_copies);
  check_copies_wiped(env.char_array_copies);
  fuzz::check_module_left_as_found();
  wipes::clear();
  return 0;
}
