// The private-key listing behind CardKeys.list: the keys one login sees, what each may do, and
// a card left logged out, closed and finalised on every path.
#include <algorithm>
#include <functional>
#include <utility>

#include "cipher_support.h"

namespace {

using td::Fn;

constexpr unsigned kUnknown = kKeyUsageUnknownShift;

const td::Bytes kTrue = {CK_TRUE};
const td::Bytes kFalse = {CK_FALSE};

struct Listed {
  int result;
  std::vector<std::pair<std::string, unsigned>> keys;  // label and usage, in list order
};

class ListPrivateKeysTest : public CardTest {
 protected:
  // A private key with CKA_SIGN, CKA_DECRYPT and CKA_ALWAYS_AUTHENTICATE as given; an empty
  // value leaves the attribute out.
  static CK_OBJECT_HANDLE key(const std::string& label, const td::Bytes& sign,
                              const td::Bytes& decrypt, const td::Bytes& always) {
    const CK_OBJECT_HANDLE handle = td::add_private_key(label, modulus_of(256));
    const std::pair<CK_ATTRIBUTE_TYPE, const td::Bytes*> flags[] = {
        {CKA_SIGN, &sign}, {CKA_DECRYPT, &decrypt}, {CKA_ALWAYS_AUTHENTICATE, &always}};
    for (const auto& flag : flags) {
      if (!flag.second->empty()) {
        td::set_attribute(handle, flag.first, *flag.second);
      }
    }
    return handle;
  }

  static Listed list(const std::string& pin = kDoublePin) {
    PrivateKeyNode* keys = reinterpret_cast<PrivateKeyNode*>(0x1);  // must be replaced
    Listed listed{qorv_pkcs11_list_private_keys(pin.c_str(), pin.size(), &keys), {}};
    const MallocPtr<PrivateKeyNode> owned(keys);
    for (const PrivateKeyNode* node = keys; node != nullptr; node = node->next) {
      listed.keys.emplace_back(node->label, node->usage);
    }
    return listed;
  }

  // The card is as the listing found it: no session, no login, the module finalised.
  static void expect_card_left_alone() {
    EXPECT_EQ(td::open_sessions(), 0);
    EXPECT_FALSE(td::logged_in());
    EXPECT_FALSE(td::initialized());
  }
};

TEST_F(ListPrivateKeysTest, ListsEveryLabelledKeyWithWhatItMayDoAndTheExactLines) {
  td::add_certificate("alice", {0x30});
  const CK_OBJECT_HANDLE alice = key("alice", kTrue, kTrue, kFalse);
  key("decrypt only", kFalse, kTrue, kFalse);
  key("", kTrue, kTrue, kFalse);
  const CK_OBJECT_HANDLE own_login = key("own login", kTrue, {}, kTrue);
  key("alice", {}, {}, {});  // a second key under one label, the module telling nothing
  const Listed listed = list();
  EXPECT_EQ(listed.result, 0);
  EXPECT_EQ(listed.keys,
            (std::vector<std::pair<std::string, unsigned>>{
                {"alice", kKeySigns | kKeyDecrypts},
                {"decrypt only", kKeyDecrypts},
                {"own login", kKeySigns | kKeyAlwaysAuthenticates | (kKeyDecrypts << kUnknown)},
                {"alice", (kKeySigns | kKeyDecrypts | kKeyAlwaysAuthenticates) << kUnknown}}));
  const std::string name = "qorv_pkcs11_list_private_keys";
  EXPECT_EQ(
      log_lines(),
      join({{"D " + name + ": "},
            login_lines(name),
            report_ok("C_FindObjectsInit"),
            report_ok("C_FindObjects"),
            report_ok("C_FindObjects"),
            report_ok("C_FindObjects"),
            {"D " + name + ": private key " + std::to_string(alice + 2) + " has no label, skipped"},
            report_ok("C_FindObjects"),
            report_ok("C_FindObjects"),
            report_ok("C_FindObjects"),
            report_ok("C_FindObjectsFinal"),
            teardown_lines(true),
            {"D " + name + ": private key alice, usage 0x03",
             "D " + name + ": private key decrypt only, usage 0x02",
             "D " + name + ": private key own login, usage 0x25",
             "D " + name + ": private key alice, usage 0x70", "D " + name + ": ret: 0"}}));
  // The search asks for the private keys only; each key's label and three flags are read.
  const td::Call& search = last(Fn::FindObjectsInit);
  ASSERT_EQ(search.attrs.size(), 1u);
  EXPECT_EQ(search.attrs[0].type, CKA_CLASS);
  int reads_of_own_login = 0;
  for (const td::Call& call : td::journal()) {
    reads_of_own_login += call.fn == Fn::GetAttributeValue && call.args.at(1) == own_login;
  }
  EXPECT_EQ(reads_of_own_login, 2 + 3);
  expect_card_left_alone();
}

TEST_F(ListPrivateKeysTest, ACardWithoutPrivateKeysGivesAnEmptyList) {
  td::add_certificate("cert only", {0x30});
  EXPECT_EQ(list().keys.size(), 0u);
  EXPECT_EQ(list().result, 0);
  expect_card_left_alone();
}

TEST_F(ListPrivateKeysTest, RefusesMissingArgumentsWithoutTouchingTheModule) {
  const std::string name = "D qorv_pkcs11_list_private_keys: ";
  PrivateKeyNode* keys = nullptr;
  EXPECT_EQ(qorv_pkcs11_list_private_keys(nullptr, 4, &keys), 1);
  EXPECT_EQ(qorv_pkcs11_list_private_keys("1234", 0, &keys), 1);
  EXPECT_EQ(qorv_pkcs11_list_private_keys("1234", 4, nullptr), 1);
  EXPECT_EQ(log_lines(), Lines({name, name + "Error: pin ptr is NULL, returning back", name,
                                name + "Error: pinLen is ZERO, returning back", name,
                                name + "Error: key list ptr is NULL, returning back"}));
  EXPECT_TRUE(td::journal().empty());
}

TEST_F(ListPrivateKeysTest, ARefusedLoginIsTheResultAndNoKeyIsSearched) {
  key("alice", kTrue, kTrue, kFalse);
  const std::string name = "qorv_pkcs11_list_private_keys";
  const Listed listed = list("9999");
  EXPECT_EQ(listed.result, static_cast<int>(CKR_PIN_INCORRECT));
  EXPECT_TRUE(listed.keys.empty());
  EXPECT_EQ(log_lines(),
            join({{"D " + name + ": "},
                  open_session_lines(),
                  {"D " + name + ": Calling login", "D engine_login: ", "D engine_login: ret: 160",
                   "E " + name + ": Error: Engine login failed, returning back!!",
                   "W " + name + ": You have 2 more card PIN attempts"},
                  teardown_lines(false),
                  {"D " + name + ": ret: 160"}}));
  EXPECT_EQ(td::count(Fn::FindObjectsInit), 0);
  expect_card_left_alone();
}

// A failed call of the search or of a label read ends the listing with its code and no list,
// so that a passing fault is never taken for "no key"; a failed flag read only makes that
// flag unknown.
TEST_F(ListPrivateKeysTest, AFailedSearchOrLabelReadIsTheResultAndGivesNoList) {
  struct Case {
    const char* what;
    Fn fn;
    int nth;
    int finals;  // C_FindObjectsFinal calls
  };
  const Case cases[] = {
      {"the search's start", Fn::FindObjectsInit, 1, 0},
      {"the search's second step", Fn::FindObjects, 2, 1},
      // each key: its label's length, its label, then its three flags
      {"the second key's label length", Fn::GetAttributeValue, 6, 1},
      {"the second key's label", Fn::GetAttributeValue, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    td::reset();
    key("alice", kTrue, kTrue, kFalse);
    key("bob", kTrue, kTrue, kFalse);
    td::lie(td::Lie::kGarbageOutputs);
    td::fail(c.fn, CKR_DEVICE_ERROR, c.nth);
    clear_log();
    const Listed listed = list();
    EXPECT_EQ(listed.result, static_cast<int>(CKR_DEVICE_ERROR));
    EXPECT_TRUE(listed.keys.empty());
    EXPECT_EQ(td::count(Fn::FindObjectsFinal), c.finals);
    EXPECT_THAT(log_lines(), ::testing::Contains("E qorv_pkcs11_list_private_keys: Error: the "
                                                 "private keys could not be listed, ret = 48"));
    expect_card_left_alone();
  }
  td::reset();
  key("alice", kTrue, kTrue, kFalse);
  td::lie(td::Lie::kGarbageOutputs);
  td::fail(Fn::GetAttributeValue, CKR_DEVICE_ERROR, 3);  // alice's CKA_SIGN
  td::fail(Fn::GetAttributeValue, CKR_DEVICE_ERROR, 4);  // and CKA_DECRYPT
  const Listed listed = list();
  EXPECT_EQ(listed.result, 0);
  EXPECT_EQ(listed.keys, (std::vector<std::pair<std::string, unsigned>>{
                             {"alice", (kKeySigns | kKeyDecrypts) << kUnknown}}));
}

// A label that no caller can name its key by is listed with a bit that says why, and with what
// could be read of it; the other keys are listed as ever. A refusal of another kind fails the
// listing (above).
TEST_F(ListPrivateKeysTest, AKeyWhoseLabelCannotBeUsedIsListedAsSuch) {
  const struct {
    const char* what;
    std::string label;
    std::function<void()> script;  // for the second key's label reads (calls 6 and 7)
    std::string listed;
    unsigned bit;
  } cases[] = {
      {"a NUL inside", std::string("ab\0cd", 5), [] {}, "ab", kKeyLabelHoldsNul},
      // NULs at the end only are a module counting a terminator: the label is what precedes.
      {"NULs at the end", std::string("bob\0\0", 5), [] {}, "bob", 0},
      {"not UTF-8",
       "b\xFF"
       "a",
       [] {},
       "b\xFF"
       "a",
       kKeyLabelNotUtf8},
      {"an encoded surrogate", "\xED\xA0\x80", [] {}, "\xED\xA0\x80", kKeyLabelNotUtf8},
      {"a sequence broken off", "ab\xE2\x82", [] {}, "ab\xE2\x82", kKeyLabelNotUtf8},
      {"kept from the caller", "bob",
       [] { td::fail(Fn::GetAttributeValue, CKR_ATTRIBUTE_SENSITIVE, 6); }, "",
       kKeyLabelUnreadable},
      {"not there at the second read", "bob",
       [] { td::fail(Fn::GetAttributeValue, CKR_ATTRIBUTE_TYPE_INVALID, 7); }, "",
       kKeyLabelUnreadable},
      {"longer than its buffer", "bob", [] { td::answer(Fn::GetAttributeValue, 4, 7); }, "",
       kKeyLabelUnreadable},
      {"UTF-8 beyond ASCII is usable", "\xC3\xA9t\xC3\xA9", [] {}, "\xC3\xA9t\xC3\xA9", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    td::reset();
    key("alice", kTrue, kTrue, kFalse);
    key(c.label, kTrue, kFalse, kFalse);
    key("carol", kFalse, kTrue, kFalse);
    c.script();
    const Listed listed = list();
    EXPECT_EQ(listed.result, 0);
    EXPECT_EQ(listed.keys,
              (std::vector<std::pair<std::string, unsigned>>{{"alice", kKeySigns | kKeyDecrypts},
                                                             {c.listed, kKeySigns | c.bit},
                                                             {"carol", kKeyDecrypts}}));
    expect_card_left_alone();
  }
}

// All the labels together hold at most 1 MiB, as the aliases' do: the label that would pass it
// is not read (its length only), the keys before it are listed, and the listing succeeds.
TEST_F(ListPrivateKeysTest, LabelsEndAtTheirBoundOfBytesAndKeepWhatCameBefore) {
  constexpr std::size_t kBound = std::size_t{1} << 20;
  const struct {
    const char* what;
    std::vector<std::size_t> sizes;
    std::size_t kept;
  } cases[] = {
      {"exactly the bound", {kBound - 3, 1, 2}, 3},
      {"one byte past it", {kBound - 3, 1, 3, 1}, 2},
      {"one label past it alone", {kBound + 1, 1}, 0},
  };
  const std::string bound_line =
      "E qorv_pkcs11_list_private_keys: Error: more than 1048576 bytes of labels, the "
      "enumeration ends here";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    td::reset();
    clear_log();
    std::vector<std::pair<std::string, unsigned>> keys;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      keys.emplace_back(std::string(c.sizes[i], static_cast<char>('a' + i)),
                        kKeySigns | kKeyDecrypts);
      key(keys.back().first, kTrue, kTrue, kFalse);
    }
    const Listed listed = list();
    EXPECT_EQ(listed.result, 0);
    EXPECT_EQ(listed.keys, decltype(keys)(keys.begin(), keys.begin() + c.kept));
    const Lines lines = log_lines();
    const bool cut = c.kept < c.sizes.size();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), bound_line), cut ? 1 : 0);
    if (cut) {
      // each key listed: its label's length and bytes, three flags; then the refused length
      EXPECT_EQ(td::count(Fn::GetAttributeValue), static_cast<int>(5 * c.kept + 1));
    }
    expect_card_left_alone();
  }
}

// The debug line of each key shows its label as every line of card text does: escaped.
TEST_F(ListPrivateKeysTest, TheKeysLineEscapesTheLabel) {
  key("a\x1b[2Jb\rc\x07"
      "d\xC2\x85"
      "e\xE2\x80\xA8"
      "f",
      kTrue, kFalse, kFalse);
  ASSERT_EQ(list().result, 0);
  EXPECT_THAT(log_lines(), ::testing::Contains("D qorv_pkcs11_list_private_keys: private key "
                                               "a\\x1b[2Jb\\rc\\x07d\\u0085e\\u2028f, "
                                               "usage 0x01"));
}

TEST_F(ListPrivateKeysTest, AnOddFlagAnswerIsUnknownNotAValue) {
  key("two bytes", {0x01, 0x01}, {}, {});
  td::lie(td::Lie::kLengthClaimsMore);
  const Listed listed = list();
  EXPECT_EQ(listed.result, 0);
  ASSERT_EQ(listed.keys.size(), 1u);
  EXPECT_EQ(listed.keys[0].second, (kKeySigns | kKeyDecrypts | kKeyAlwaysAuthenticates)
                                       << kUnknown);
}

TEST_F(ListPrivateKeysTest, ASearchThatNeverEndsStopsAtTheRepeat) {
  key("alice", kTrue, kTrue, kFalse);
  key("bob", kTrue, kTrue, kFalse);
  td::lie(td::Lie::kEndlessSearch);
  const Listed listed = list();
  EXPECT_EQ(listed.result, 0);
  EXPECT_EQ(listed.keys,
            (std::vector<std::pair<std::string, unsigned>>{{"alice", kKeySigns | kKeyDecrypts}}));
  EXPECT_THAT(log_lines(), ::testing::Contains(::testing::HasSubstr(
                               "the search returned object 512 again, the enumeration ends here")));
  expect_card_left_alone();
}

TEST_F(ListPrivateKeysTest, NeverWritesThePin) {
  key("alice", kTrue, kTrue, kFalse);
  list();
  list("98765");
  for (const std::string& line : log_lines()) {
    EXPECT_EQ(line.find(kDoublePin), std::string::npos) << line;
    EXPECT_EQ(line.find("98765"), std::string::npos) << line;
  }
}

}  // namespace
