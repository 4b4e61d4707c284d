// The library with its log floor (QORV_LOG_FLOOR): every card operation and native gives the
// same result and the same warning and error lines as with every line kept, and writes no line
// below the floor. The same table runs in every build, so a floored build is checked against
// what the default build writes.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "card/card_ops.h"
#include "jni/jni_bridge.h"
#include "unit/fake_jni_env.h"
#include "unit/test_support.h"

namespace {

using td::Fn;

#ifdef QORV_LOG_FLOOR
// Compared with captured priorities, so it must be on the scale of the ANDROID_LOG_ constants,
// where VERBOSE is below DEBUG and WARN below ERROR.
constexpr int kFloor = QORV_LOG_FLOOR;
#else
constexpr int kFloor = ANDROID_LOG_VERBOSE;  // the default: every line
#endif

// One call of an operation on a scripted token: its result as text, and the lines it writes
// at INFO and above, each "<letter>/<tag>: <text>".
struct Scenario {
  // Becomes the parameter's name in googletest, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Called in the test body, not when the table is built, so a row may set up the token and make
  // calls fail.
  std::function<std::string()> run;
  std::string result;
  // Written as the default build writes them. The test drops those below kFloor itself, so a row
  // needs no variant for each floor.
  Lines kept;
};
// googletest finds this by argument lookup and prints the row's name where it would otherwise dump
// the object's bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

// Takes the size instead of stopping at a NUL: the label of a record that could not be read is
// expected as 32 NULs.
std::string text_of(const unsigned char* bytes, size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

// The first byte has its top bit set, so the number has its full length: modulus(256) is exactly
// 2048 bits. `bytes` must be at least 1.
td::Bytes modulus(size_t bytes) {
  td::Bytes m(bytes, 0x37);
  m[0] = 0xC1;
  return m;
}

// A token with the key "alice" (2048 bits, decrypting to "the message") and its certificate,
// and the certificate "bob".
void alice_and_bob() {
  td::add_private_key("alice", modulus(256), td::bytes_of("the message"));
  td::add_certificate("alice", td::bytes_of("alice's certificate"));
  td::add_certificate("bob", td::bytes_of("bob's certificate"));
}

// Gives the return code, a space and the output, as in "0 the message". The length starts at 0, so
// a failure that leaves it alone gives just "160 ". The PIN length passed is fixed at 4, so `pin`
// needs at least four characters.
std::string decrypt(const char* alias, const char* pin) {
  alice_and_bob();
  const td::Bytes in(256, 0x42);
  unsigned char out[kMaxRsaBlockBytes] = {};
  unsigned int length = 0;
  const int rv = qorv_pkcs11_decrypt(alias, 5, in.data(), static_cast<unsigned int>(in.size()), pin,
                                     4, true, out, &length);
  return std::to_string(rv) + " " + text_of(out, length);
}

// Puts a key without a certificate on the token. The result tells the return code and the length
// only, so the signature's bytes are not compared.
std::string sign(size_t modulus_bytes) {
  td::add_private_key("alice", modulus(modulus_bytes));
  const td::Bytes in(32, 0x11);
  unsigned char out[kMaxRsaBlockBytes] = {};
  unsigned int length = 0;
  const int rv =
      qorv_pkcs11_encrypt("alice", 5, in.data(), in.size(), "1234", 4, true, out, &length);
  return std::to_string(rv) + " " + std::to_string(length) + " bytes";
}

std::string aliases() {
  const MallocPtr<PKCS11_all_aliases_st> list(qorv_pkcs11_get_all_aliases());
  // Keeps a failed listing ("none") apart from an empty one (an empty text).
  std::string labels = list == nullptr ? "none" : "";
  for (const PKCS11_all_aliases_st* node = list.get(); node != nullptr; node = node->next) {
    labels += std::string(node->alias) + ";";
  }
  return labels;
}

// Copies the value by its recorded length, since a certificate's bytes may hold NULs. The copy is
// made before the MallocPtr frees the record.
std::string certificate(const char* label) {
  alice_and_bob();
  const MallocPtr<PKCS11_CERT_BYTES> record(qorv_pkcs11_getCertChain(label));
  return record == nullptr ? "none"
                           : text_of(record->cert_data, static_cast<size_t>(record->cert_len));
}

std::string token_info() {
  const CK_TOKEN_INFO info = qorv_pkcs11_get_token_info();
  // The label is a fixed field of 32 bytes, padded with blanks and not terminated. "QORV CARD"
  // thus comes out with 23 blanks of padding, then the separating blank and the PIN length.
  return text_of(info.label, sizeof info.label) + " " + std::to_string(info.ulMaxPinLen);
}

void set_token_record() {
  CK_TOKEN_INFO& info = td::token().info;
  // Blanks first, then the nine letters without their terminator: a NUL left in the field would
  // show up in the expected text.
  std::memset(info.label, ' ', sizeof info.label);
  std::memcpy(info.label, "QORV CARD", 9);
  info.ulMaxPinLen = 8;
}

// The natives, through a JNI environment in memory.
std::string native_decrypt_of(const std::u16string& alias) {
  alice_and_bob();
  fakejni::Env env;
  const jbyteArray out =
      native_decrypt(env.get(), nullptr, env.string(alias),
                     env.byte_array(std::vector<jbyte>(256, 0x42)), env.string(u"1234"), JNI_TRUE);
  // Kept apart from an empty array: an alias with U+0000 in it must give the empty array, not
  // null.
  if (out == nullptr) {
    return "null";
  }
  const std::vector<jbyte>& bytes = fakejni::bytes_of(out);
  return std::string(bytes.begin(), bytes.end());
}

std::string native_pin(const std::u16string& pin) {
  fakejni::Env env;
  return std::to_string(native_verify_pin(env.get(), nullptr, env.string(pin)));
}

// Tag and separator as the test joins them. The bridge's tag itself ends in a colon, hence the two
// colons below. Both strings stand before kScenarios because objects in one source file are
// initialised in order and the table copies them.
const std::string kCard = "QORV-PKCS11: ";
const std::string kBridge = "qorv-jni:: ";

// Lines are listed in the order they are written, as the comparison is ordered. Rows that expect
// "2 more" attempts need a token on which no PIN has failed yet. Return codes are decimal: 160 is
// the 0x000000a0 of the last row.
const Scenario kScenarios[] = {
    {"PinAccepted", [] { return std::to_string(qorv_pkcs11_verify_pin("1234", 4)); }, "0", {}},
    {"PinRefused",
     [] { return std::to_string(qorv_pkcs11_verify_pin("9999", 4)); },
     "160",
     {"W/" + kCard + "qorv_pkcs11_verify_pin: You have 2 more card PIN attempts"}},
    {"Decrypt", [] { return decrypt("alice", "1234"); }, "0 the message", {}},
    {"DecryptWithoutTheKey", [] { return decrypt("carol", "1234"); }, "96 ", {}},
    {"DecryptWithAWrongPin",
     [] { return decrypt("alice", "9999"); },
     "160 ",
     {"E/" + kCard + "qorv_pkcs11_decrypt: Error: Engine login failed, returning back!!",
      "W/" + kCard + "qorv_pkcs11_decrypt: You have 2 more card PIN attempts"}},
    {"Sign", [] { return sign(256); }, "0 256 bytes", {}},
    {"SignWithAKeyLongerThanABlock",
     [] { return sign(513); },
     "98 0 bytes",
     {"E/" + kCard +
      "qorv_pkcs11_encrypt: Error: modulus of 513 bytes is longer than 512, returning back"}},
    {"Aliases",
     [] {
       alice_and_bob();
       return aliases();
     },
     "alice;bob;",
     {}},
    {"AliasesWhenTheSearchFails",
     [] {
       alice_and_bob();
       // Set once the token holds its objects, so "none" comes from the failed search and not from
       // an empty token.
       td::fail(Fn::FindObjectsInit, CKR_DEVICE_ERROR);
       return aliases();
     },
     "none",
     {"E/" + kCard + "qorv_pkcs11_get_all_aliases: Error: get_all_aliases failed!!"}},
    {"Certificate", [] { return certificate("bob"); }, "bob's certificate", {}},
    {"CertificateThatIsNotThere",
     [] { return certificate("carol"); },
     "none",
     {"E/" + kCard + "C_GetAttributeValue returned 130: exiting",
      "E/" + kCard + "qorv_pkcs11_getCertChain: ERROR: cert chain NULL"}},
    {"TokenInfo",
     [] {
       set_token_record();
       return token_info();
     },
     "QORV CARD                        8",
     {}},
    {"TokenInfoThatCannotBeRead",
     [] {
       set_token_record();
       // The record is filled in first, so the zeros expected below show that none of it reaches
       // the caller after a failure.
       td::fail(Fn::GetTokenInfo, CKR_DEVICE_ERROR);
       return token_info();
     },
     std::string(32, '\0') + " 0",
     {}},
    {"NativeDecrypt", [] { return native_decrypt_of(u"alice"); }, "the message", {}},
    {"NativeDecryptWithANulInTheAlias",
     [] { return native_decrypt_of(std::u16string(u"ali\0ce", 6)); },
     "",
     {"E/" + kBridge + "Error: Alias holds U+0000, exiting"}},
    {"NativePinRefused",
     [] { return native_pin(u"9999"); },
     "160",
     {"W/" + kCard + "qorv_pkcs11_verify_pin: You have 2 more card PIN attempts",
      "E/" + kBridge + "Error: Verify_pin failed: returned 0x000000a0"}},
};

class LogFloor : public CardTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(LogFloor, KeepsTheResultAndTheWarningAndErrorLinesAndNothingBelowTheFloor) {
  const Scenario& s = GetParam();
  // Runs before the loop below, which examines the records this call leaves behind.
  EXPECT_EQ(s.run(), s.result);
  Lines kept;
  int below_floor = 0;
  // A default build expects at least one debug line from each scenario, so a new row must call
  // something that writes one.
  int debug = 0;
  for (const hostlog::Record& r : hostlog::captured()) {
    if (r.priority >= ANDROID_LOG_INFO) {
      kept.push_back(std::string(1, hostlog::priority_letter(r.priority)) + "/" + r.tag + ": " +
                     r.text);
    }
    // Counts each captured record, not just those in `kept`, so a stray debug or verbose line is
    // found too.
    below_floor += r.priority < kFloor ? 1 : 0;
    debug += r.priority == ANDROID_LOG_DEBUG ? 1 : 0;
  }
  Lines expected;
  for (const std::string& line : s.kept) {
    // Lines in the table must begin with E or W; another letter would be taken for a warning. An
    // INFO line that the library writes has no match here and fails the comparison.
    const int priority = line[0] == 'E' ? ANDROID_LOG_ERROR : ANDROID_LOG_WARN;
    // With the floor at ERROR, for example, DecryptWithAWrongPin expects its E line and not its W
    // line.
    if (priority >= kFloor) {
      expected.push_back(line);
    }
  }
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(below_floor, 0);
  // Without a floor the debug lines are all there (their texts are the unit tests' concern).
  EXPECT_EQ(debug > 0, kFloor <= ANDROID_LOG_DEBUG) << debug << " debug lines";
}

INSTANTIATE_TEST_SUITE_P(Operations, LogFloor, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// The increments show whether an argument was evaluated. With the floor at DEBUG or lower both
// counts are 1 and two records are captured. With a higher floor the debug count stays 0 and one
// record is left. The error line is expected whatever the floor, so the test suits floors up to
// ERROR.
TEST(LogFloorMacro, ALineBelowTheFloorEvaluatesNoArgument) {
  int debug_arguments = 0;
  int error_arguments = 0;
  hostlog::start_capture();
  QLOGD("%d", ++debug_arguments);
  QLOGE("%d", ++error_arguments);
  hostlog::stop_capture();
  EXPECT_EQ(debug_arguments, kFloor <= ANDROID_LOG_DEBUG ? 1 : 0);
  EXPECT_EQ(error_arguments, 1);
  EXPECT_EQ(hostlog::captured().size(), kFloor <= ANDROID_LOG_DEBUG ? 2u : 1u);
}

}  // namespace
