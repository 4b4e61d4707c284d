/*
 * Checks the lookup of a private key by label in a session that is already open and logged in. The
 * fixture fills the fake module and logs in before each test; the tests then compare the returned
 * handle, the exact log lines and the search calls the module recorded. A handle of 0 stands for
 * no key found.
 */
#include <cstring>

#include "card/operation_steps.h"
#include "cipher_support.h"

namespace {

using td::Fn;

class KeyLookupTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    // Shares its label with the keys and is added before them, so a search by label alone would
    // match it too.
    td::add_certificate("alice", td::bytes_of("certificate"));
    key_ = td::add_private_key("alice", modulus_of(256));
    // A second key under the same label: the lookup has to settle on key_, the one added first.
    td::add_private_key("alice", modulus_of(128));
    td::add_private_key("bob", modulus_of(256));
    session_ = engine_init();
    ASSERT_EQ(engine_login(session_, kDoublePin.c_str(), kDoublePin.size()), 0);
    // Drops the lines of opening and login, since the tests compare the whole log.
    clear_log();
  }

  CK_OBJECT_HANDLE key_ = 0;
  CK_SESSION_HANDLE session_ = 0;
};

TEST_F(KeyLookupTest, FindsTheFirstPrivateKeyByClassAndLabelBytes) {
  EXPECT_EQ(read_private_key_from_card(session_, "alice"), key_);
  EXPECT_EQ(log_lines(), key_found_lines("alice", key_));
  const td::Call& search = last(Fn::FindObjectsInit);
  ASSERT_EQ(search.attrs.size(), 2u);
  CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
  td::Bytes class_bytes(sizeof key_class);
  std::memcpy(class_bytes.data(), &key_class, sizeof key_class);
  EXPECT_EQ(search.attrs[0].type, CKA_CLASS);
  EXPECT_EQ(search.attrs[0].length, 8u);
  EXPECT_EQ(search.attrs[0].value, class_bytes);
  EXPECT_EQ(search.attrs[1].type, CKA_LABEL);
  EXPECT_EQ(search.attrs[1].length, 5u);  // no terminating NUL
  EXPECT_EQ(search.attrs[1].value, td::bytes_of("alice"));
  EXPECT_EQ(last(Fn::FindObjects).args.at(2), 1u);  // room for one handle
}

TEST_F(KeyLookupTest, GivesZeroWhenNothingCanBeFound) {
  struct Case {
    const char* label;
    CK_RV init_failure;
    int searches;  // C_FindObjectsInit calls
    int finals;    // C_FindObjectsFinal calls
    Lines lines;
  };
  const std::string name = "D read_private_key_from_card: ";
  // A null or empty label starts no search. "carol" matches nothing, yet its search is still
  // finalised; "alice" exists, so its 0 comes from the failed start alone, which leaves no search
  // to finalise.
  const Case cases[] = {
      {nullptr, CKR_OK, 0, 0, {name + "with label: (null)", name + "ObjectHandle = 0"}},
      {"", CKR_OK, 0, 0, {name + "with label: ", name + "ObjectHandle = 0"}},
      {"carol", CKR_OK, 1, 1,
       join({{name + "with label: carol"},
             report_ok("C_FindObjectsInit"),
             {name + "Calling C_FindObjects to get object count"},
             report_ok("C_FindObjects to get object handle count"),
             report_ok("C_FindObjectsFinal"),
             {name + "ObjectHandle = 0"}})},
      {"alice", CKR_DEVICE_ERROR, 1, 0,
       join({{name + "with label: alice"},
             report_fail("Device error"),
             {name + "ObjectHandle = 0"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label != nullptr ? c.label : "null");
    // The module is not reset between cases, so its counts carry over and only the difference
    // belongs to this case.
    const int searches = td::count(Fn::FindObjectsInit);
    const int finals = td::count(Fn::FindObjectsFinal);
    if (c.init_failure != CKR_OK) {
      td::fail(Fn::FindObjectsInit, c.init_failure);
    }
    clear_log();
    EXPECT_EQ(read_private_key_from_card(session_, c.label), 0u);
    EXPECT_EQ(log_lines(), c.lines);
    EXPECT_EQ(td::count(Fn::FindObjectsInit) - searches, c.searches);
    EXPECT_EQ(td::count(Fn::FindObjectsFinal) - finals, c.finals);
  }
}

}  // namespace
