// Text from the card, and the alias a caller passes, reach the log escaped on every line that
// prints them, and reach the caller unchanged: hostile labels through the enumeration, the
// alias native, certificate retrieval and the key lookup; a hostile certificate value; a
// hostile token record printed byte by byte.
#include <cstring>
#include <string>

#include "cipher_support.h"
#include "fake_jni_env.h"
#include "jni/jni_bridge.h"

namespace {

// No control but the line feed and the tab in a record's text, and no U+0080 to U+009F,
// U+2028 or U+2029 in UTF-8: checked on bytes, apart from the escaping code.
bool holds_a_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto after = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F ||
        (byte == 0xC2 && next >= 0x80 && next < 0xA0) ||
        (byte == 0xE2 && next == 0x80 && (after == 0xA8 || after == 0xA9))) {
      return true;
    }
  }
  return false;
}

struct Hostile {
  const char* what;
  std::string label;
  std::string shown;  // the label as the log shows it
};

std::vector<Hostile> hostile_labels() {
  const std::string a1015(1015, 'a');
  return {
      {"carriage return and a forged record", "alice\rE/QORV-PKCS11: C_Login returned 160",
       "alice\\rE/QORV-PKCS11: C_Login returned 160"},
      {"vertical tab, form feed, bell, backspace",
       "a\vb\fc\x07"
       "d\x08",
       "a\\vb\\fc\\x07d\\x08"},
      {"escape sequences: clear, colour, title", "\x1b[2J\x1b[1;31mred\x1b]0;title\x07",
       "\\x1b[2J\\x1b[1;31mred\\x1b]0;title\\x07"},
      {"NEL and CSI in UTF-8",
       "one\xc2\x85two\xc2\x9b"
       "2J",
       "one\\u0085two\\u009b2J"},
      {"U+2028 and U+2029", "one\xe2\x80\xa8two\xe2\x80\xa9three", "one\\u2028two\\u2029three"},
      {"invalid UTF-8: lone C1 bytes, Latin-1, a sequence cut short", "\x85\x9b caf\xe9 \xe2\x80",
       "\\x85\\x9b caf\xe9 \xe2\\x80"},
      {"printable UTF-8, kept", "Zo\xc3\xab \xe8\xad\x89\xe6\x9b\xb8 \xf0\x9f\x98\x80",
       "Zo\xc3\xab \xe8\xad\x89\xe6\x9b\xb8 \xf0\x9f\x98\x80"},
      // The log keeps 1,023 bytes of a text: the escape that would pass them is left out.
      {"long, an escape at the cut", a1015 + "\x1b[2J" + "\x1b" + std::string(500, 'z'),
       a1015 + "\\x1b[2J"},
  };
}

class CardTextInTheLog : public CardTest {
 protected:
  // Every record captured, of either tag, is free of controls.
  static void expect_no_control_in_the_log() {
    for (const hostlog::Record& record : hostlog::captured()) {
      EXPECT_FALSE(holds_a_control(record.text))
          << record.tag << ": " << ::testing::PrintToString(record.text);
    }
  }
  static bool logged(const std::string& tag, const std::string& line) {
    const Lines lines = log_lines(tag);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(CardTextInTheLog, LabelsAndAliasesAreEscapedOnEveryLineAndGivenBackUnchanged) {
  for (const Hostile& h : hostile_labels()) {
    SCOPED_TRACE(h.what);
    td::reset();
    td::add_certificate(h.label, td::bytes_of("DER"));
    td::add_private_key(h.label, modulus_of(256), td::bytes_of("plain"));
    clear_log();

    const MallocPtr<PKCS11_all_aliases_st> list(qorv_pkcs11_get_all_aliases());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list->alias), h.label);
    for (const std::string& line : {"D get_all_aliases: Alias value: " + h.shown,
                                    "D get_all_aliases: Added alias " + h.shown + " to linked list",
                                    "D get_all_aliases: Label is " + h.shown}) {
      EXPECT_TRUE(logged("QORV-PKCS11", line)) << line;
    }

    fakejni::Env env;
    auto* aliases = static_cast<fakejni::ObjectArray*>(native_get_aliases(env.get(), nullptr));
    ASSERT_NE(aliases, nullptr);
    ASSERT_EQ(aliases->elements.size(), 1u);
    EXPECT_TRUE(logged("qorv-jni:", "D Aliases_1 = " + h.shown));
    EXPECT_TRUE(logged("qorv-jni:", "D Aliases = " + h.shown));

    const MallocPtr<PKCS11_CERT_BYTES> record(qorv_pkcs11_getCertChain(h.label.c_str()));
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(
        logged("QORV-PKCS11", "D pkcs11_load_cert_bytes: Cert id passed here is " + h.shown));

    CipherArgs args;
    args.set_alias(h.label);
    EXPECT_EQ(args.decrypt(), 0);
    EXPECT_EQ(args.output(), td::bytes_of("plain"));
    EXPECT_TRUE(logged("QORV-PKCS11", "D read_private_key_from_card: with label: " + h.shown));

    expect_no_control_in_the_log();
  }
}

// The alias a Java caller passes is the caller's text: escaped as well.
TEST_F(CardTextInTheLog, AnAliasFromJavaIsEscaped) {
  td::add_private_key("alice", modulus_of(256));
  fakejni::Env env;
  (void)native_decrypt(env.get(), nullptr, env.string(u"x\r\u001b[2J\u2028y"),
                       env.byte_array(std::vector<jbyte>(256, 0x11)), env.string(kDoublePin),
                       JNI_TRUE);
  (void)native_get_cert_chain(env.get(), nullptr, env.string(u"x\r\u0085y"));
  EXPECT_TRUE(
      logged("QORV-PKCS11", "D read_private_key_from_card: with label: x\\r\\x1b[2J\\u2028y"));
  EXPECT_TRUE(
      logged("QORV-PKCS11", "D pkcs11_load_cert_bytes: Cert id passed here is x\\r\\u0085y"));
  expect_no_control_in_the_log();
}

// The value line shows a certificate's bytes as text up to its first zero byte: a DER value
// holds controls and bytes that are no UTF-8.
TEST_F(CardTextInTheLog, ACertificateValueIsEscaped) {
  td::add_certificate("alice", {0x30, 0x82, 0x01, 0x0A, 0x1B, '[', '2', 'J', '\r', 0xC2, 0x85, 0xA0,
                                'o', 'k', 0x00, 0x1B});
  const MallocPtr<PKCS11_CERT_BYTES> record(qorv_pkcs11_getCertChain("alice"));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->cert_len, 16);
  EXPECT_TRUE(logged("QORV-PKCS11",
                     "D pkcs11_load_cert_bytes: userCertData value: 0\\x82\\x01\n\\x1b[2J\\r"
                     "\\u0085\xa0ok and length: 16"));
  expect_no_control_in_the_log();
}

// The token record's text fields are printed one byte a line: each byte is a character of its
// own there, so a byte 0x80 to 0x9F is escaped even where it continues a sequence.
TEST_F(CardTextInTheLog, TokenFieldsPrintedByteByByteAreEscaped) {
  CK_TOKEN_INFO info{};
  const unsigned char label[] = {'A', 0x1B, '[', '\r', '\v', 0xC2, 0x85, 0xE9, 0x7F, '\t'};
  std::memcpy(info.label, label, sizeof label);
  std::memset(info.model, 0x9B, sizeof info.model);
  clear_log();
  print_token_info(&info);
  const Lines lines = log_lines();
  ASSERT_EQ(lines.size(), 203u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 11),
            Lines({"D print_token_info: Label: A", "D print_token_info: Label: \\x1b",
                   "D print_token_info: Label: [", "D print_token_info: Label: \\r",
                   "D print_token_info: Label: \\v", "D print_token_info: Label: \xc2",
                   "D print_token_info: Label: \\x85", "D print_token_info: Label: \xe9",
                   "D print_token_info: Label: \\x7f", "D print_token_info: Label: \t",
                   "D print_token_info: Label: "}));
  EXPECT_EQ(lines[32 + 1], "D print_token_info: Label2: 27");  // the values stay as they were
  EXPECT_EQ(lines[128], "D print_token_info: model: \\x9b");
  expect_no_control_in_the_log();
}

}  // namespace
