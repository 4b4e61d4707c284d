// The held session: one open, then operations in that session alone; a card that goes away
// (each step, between two operations, for good, swapped for another); keys with a login of
// their own; the per-call operations meanwhile; and the module left as the session found it.
#include <cstring>

#include "card/card_ops.h"
#include "test_support.h"

namespace {

using td::Fn;

// The handle the double gives its first object; the others follow in the order added.
constexpr CK_OBJECT_HANDLE kFirstObject = 0x200;

constexpr unsigned char kSerial[16] = {'S', 'E', 'R', 'I', 'A', 'L', '-', '1',
                                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

td::Bytes little_endian(CK_ULONG value) {
  td::Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

td::Bytes modulus(std::uint8_t first) {
  td::Bytes bytes(256, 0x33);
  bytes[0] = first;
  return bytes;
}

// The open's results, kept for the test.
struct Opened {
  HeldOutcome outcome{HeldStatus::kRefused, -1};
  std::uint64_t handle = 0;
  HeldContents contents;
};

// One block's operation and its result.
struct Done {
  HeldOutcome outcome;
  td::Bytes output;
};

bool same(const HeldOutcome& a, const HeldOutcome& b) {
  return a.status == b.status && a.result == b.result;
}

std::string show(const HeldOutcome& outcome) {
  return "status " + std::to_string(static_cast<int>(outcome.status)) + ", result " +
         std::to_string(outcome.result);
}

class HeldSessionTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    hostlog::set_stream_enabled(false);
    std::memcpy(td::token().info.serialNumber, kSerial, sizeof kSerial);
    std::memcpy(td::token().info.label, "held token", 10);
    alice_ = add_key("alice", modulus(0xC1));
    td::set_attribute(alice_, CKA_ID, {0x0A, 0x11});
    certificate_ = td::add_certificate("alice", {0x30, 0x82, 0x01});
    td::set_attribute(certificate_, CKA_ID, {0x0A, 0x11});
    bob_ = add_key("bob", modulus(0xB0));
  }
  void TearDown() override {
    if (opened_.handle != 0) {
      (void)held_session_close(opened_.handle);
    }
    hostlog::set_stream_enabled(true);
    CardTest::TearDown();
  }

  static CK_OBJECT_HANDLE add_key(const std::string& label, const td::Bytes& n) {
    const CK_OBJECT_HANDLE key = td::add_private_key(label, n);
    td::set_attribute(key, CKA_KEY_TYPE, little_endian(CKK_RSA));
    td::set_attribute(key, CKA_SIGN, {1});
    td::set_attribute(key, CKA_DECRYPT, {1});
    td::set_attribute(key, CKA_ALWAYS_AUTHENTICATE, {0});
    return key;
  }

  HeldOutcome open(const std::string& pin = kDoublePin) {
    opened_.contents = HeldContents{};
    opened_.outcome =
        held_session_open(pin.c_str(), pin.size(), &opened_.handle, &opened_.contents);
    return opened_.outcome;
  }

  Done sign(std::size_t key = 0, const std::string& pin = kDoublePin,
            const td::Bytes& in = td::bytes_of("digest info")) {
    Done done{{}, td::Bytes(kMaxRsaBlockBytes)};
    unsigned int length = 0;
    done.outcome = held_session_sign(opened_.handle, key, in.data(), in.size(), true,
                                     pin.empty() ? nullptr : pin.c_str(), pin.size(),
                                     done.output.data(), &length);
    done.output.resize(length);
    return done;
  }

  Done decrypt(std::size_t key = 0, const td::Bytes& in = td::Bytes(256, 0x42)) {
    Done done{{}, td::Bytes(kMaxRsaBlockBytes)};
    unsigned int length = 0;
    done.outcome =
        held_session_decrypt(opened_.handle, key, in.data(), in.size(), false, kDoublePin.c_str(),
                             kDoublePin.size(), done.output.data(), &length);
    done.output.resize(length);
    return done;
  }

  // What the double's key of handle `key` signs for `in`.
  static td::Bytes signature_of(CK_OBJECT_HANDLE key,
                                const td::Bytes& in = td::bytes_of("digest info")) {
    return td::key_output(Fn::Sign, td::token().objects[key - kFirstObject], in);
  }

  // The calls made since `from` in the journal.
  static std::vector<Fn> calls_since(std::size_t from) {
    const std::vector<Fn> all = td::calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  // What a session leaves when it is gone: the module finalised, no session, no login, and
  // nothing left for C_Finalize to clean up.
  static void expect_module_let_go() {
    EXPECT_FALSE(td::initialized());
    EXPECT_EQ(0, td::open_sessions());
    EXPECT_FALSE(td::logged_in());
    EXPECT_EQ(0, td::left_to_finalize());
  }

  Opened opened_;
  CK_OBJECT_HANDLE alice_ = 0;
  CK_OBJECT_HANDLE certificate_ = 0;
  CK_OBJECT_HANDLE bob_ = 0;
};

TEST_F(HeldSessionTest, TheOpenReadsTheCardInOneSessionAndTheOperationsUseItAlone) {
  ASSERT_TRUE(same({HeldStatus::kDone, 0}, open())) << show(opened_.outcome);
  EXPECT_NE(0u, opened_.handle);
  const HeldContents& c = opened_.contents;
  ASSERT_EQ(2u, c.key_count);
  EXPECT_EQ(0, std::memcmp(c.keys[0].label.bytes.get(), "alice", 5));
  EXPECT_EQ(5u, c.keys[0].label.size);
  EXPECT_EQ((td::Bytes{0x0A, 0x11}),
            td::Bytes(c.keys[0].id.bytes.get(), c.keys[0].id.bytes.get() + c.keys[0].id.size));
  EXPECT_EQ(modulus(0xC1), td::Bytes(c.keys[0].modulus.bytes.get(),
                                     c.keys[0].modulus.bytes.get() + c.keys[0].modulus.size));
  EXPECT_EQ(CKK_RSA, c.keys[0].key_type);
  EXPECT_EQ(kKeySigns | kKeyDecrypts, c.keys[0].usage);
  EXPECT_EQ(0u, c.keys[1].id.size) << "a key without CKA_ID has an empty one";
  ASSERT_EQ(1u, c.certificate_count);
  EXPECT_EQ(3u, c.certificates[0].value.size);
  EXPECT_EQ(0, std::memcmp(c.serial, kSerial, sizeof kSerial));
  EXPECT_EQ(0, std::memcmp(c.token_label, "held token", 10));
  EXPECT_TRUE(td::logged_in());
  EXPECT_EQ(1, td::count(Fn::Login));

  const std::size_t before = td::calls().size();
  const Done first = sign(0);
  const Done second = sign(1);
  const Done plain = decrypt(0);
  ASSERT_TRUE(same({HeldStatus::kDone, 0}, first.outcome)) << show(first.outcome);
  EXPECT_EQ(signature_of(alice_), first.output);
  EXPECT_EQ(signature_of(bob_), second.output);
  EXPECT_EQ(td::Bytes(256, 0x42), plain.output);
  EXPECT_EQ((std::vector<Fn>{Fn::SignInit, Fn::Sign, Fn::SignInit, Fn::Sign, Fn::DecryptInit,
                             Fn::Decrypt}),
            calls_since(before))
      << "no initialisation, session, login or search after the open";

  ASSERT_TRUE(same({HeldStatus::kDone, 0}, held_session_close(opened_.handle)));
  EXPECT_EQ((std::vector<Fn>{Fn::Logout, Fn::CloseSession, Fn::Finalize}), calls_since(before + 6));
  expect_module_let_go();
}

TEST_F(HeldSessionTest, AHandleClosedOrNeverGivenReachesNothing) {
  ASSERT_TRUE(same({HeldStatus::kDone, 0}, open()));
  const std::uint64_t handle = opened_.handle;
  for (const std::uint64_t forged :
       {std::uint64_t{0}, handle + 1, handle ^ (std::uint64_t{1} << 40), handle + 16,
        ~std::uint64_t{0}}) {
    opened_.handle = forged;
    EXPECT_EQ(HeldStatus::kClosed, sign().outcome.status) << forged;
    EXPECT_EQ(HeldStatus::kClosed, held_session_close(forged).status) << forged;
  }
  opened_.handle = handle;
  EXPECT_EQ(HeldStatus::kDone, sign().outcome.status) << "the live session is untouched";
  EXPECT_EQ(HeldStatus::kDone, held_session_close(handle).status);
  const std::size_t after_close = td::calls().size();
  EXPECT_EQ(HeldStatus::kClosed, sign().outcome.status);
  EXPECT_EQ(HeldStatus::kClosed, decrypt().outcome.status);
  EXPECT_EQ(HeldStatus::kClosed, held_session_close(handle).status) << "no double close";
  EXPECT_EQ(after_close, td::calls().size()) << "a closed handle reaches no module call";
  opened_.handle = 0;
  expect_module_let_go();
}

TEST_F(HeldSessionTest, RefusedArgumentsReachNoCard) {
  std::uint64_t handle = 0;
  HeldContents contents;
  EXPECT_EQ(kArgumentRefused, held_session_open(nullptr, 4, &handle, &contents).result);
  EXPECT_EQ(kArgumentRefused, held_session_open("1234", 0, &handle, &contents).result);
  EXPECT_EQ(0u, td::calls().size());
  ASSERT_TRUE(same({HeldStatus::kDone, 0}, open()));
  const std::size_t before = td::calls().size();
  EXPECT_TRUE(same({HeldStatus::kRefused, kArgumentRefused}, sign(2).outcome)) << "no key 2";
  unsigned int length = 0;
  unsigned char out[kMaxRsaBlockBytes];
  EXPECT_EQ(
      kArgumentRefused,
      held_session_sign(opened_.handle, 0, nullptr, 4, true, nullptr, 0, out, &length).result);
  EXPECT_TRUE(same({HeldStatus::kRefused, static_cast<int>(CKR_DATA_LEN_RANGE)},
                   sign(0, kDoublePin, td::Bytes(250, 1)).outcome))
      << "PKCS #1 padding leaves no room";
  EXPECT_TRUE(same({HeldStatus::kRefused, static_cast<int>(CKR_ENCRYPTED_DATA_LEN_RANGE)},
                   decrypt(0, td::Bytes(257, 1)).outcome));
  EXPECT_EQ(before, td::calls().size());
}

// Every call of the open, failed in turn with a code that says the card went away and one
// that does not: the open succeeds where the call's failure is only a missing answer, and
// otherwise fails with the module left as it was found.
TEST_F(HeldSessionTest, EveryStepOfTheOpenFailedLeavesTheModuleAsFound) {
  ASSERT_TRUE(same({HeldStatus::kDone, 0}, open()));
  ASSERT_EQ(HeldStatus::kDone, held_session_close(opened_.handle).status);
  opened_.handle = 0;
  std::vector<Fn> path = td::calls();
  path.resize(path.size() - 3);  // the close's calls
  int runs = 0;
  for (const CK_RV code : {CKR_DEVICE_REMOVED, CKR_FUNCTION_FAILED}) {
    for (std::size_t step = 0; step < path.size(); ++step) {
      const int nth = static_cast<int>(std::count(
          path.begin(), path.begin() + static_cast<std::ptrdiff_t>(step + 1), path[step]));
      SetUp();
      td::fail(path[step], code, nth);
      const HeldOutcome got = open();
      const std::string what = std::string(td::name(path[step])) + " #" + std::to_string(nth) +
                               " failed with " + std::to_string(code);
      if (got.status == HeldStatus::kDone) {
        // Only a missing answer about a key (its type, its usages) or a search's end may fail.
        EXPECT_TRUE(path[step] == Fn::GetAttributeValue || path[step] == Fn::FindObjectsFinal)
            << what;
        EXPECT_EQ(HeldStatus::kDone, held_session_close(opened_.handle).status) << what;
      } else if (path[step] == Fn::Login) {
        EXPECT_EQ(code == CKR_DEVICE_REMOVED ? HeldStatus::kCardAbsent : HeldStatus::kRefused,
                  got.status)
            << what;
      }
      opened_.handle = 0;
      EXPECT_FALSE(td::initialized()) << what;
      EXPECT_EQ(0, td::open_sessions()) << what;
      EXPECT_FALSE(td::logged_in()) << what;
      EXPECT_EQ(0, td::left_to_finalize()) << what;
      ++runs;
    }
  }
  EXPECT_GT(runs, 20);
}

// Every call of a signature failed with each code that says the card or the session went
// away: the session is dropped, opened afresh, and the signature made once more, right.
TEST_F(HeldSessionTest, ARemovalAtEachStepOfAnOperationIsMetByOneFreshOpen) {
  struct Step {
    Fn fn;
    CK_RV code;
  };
  for (const Fn fn : {Fn::SignInit, Fn::Sign}) {
    for (const CK_RV code :
         {CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED,
          CKR_DEVICE_ERROR, CKR_USER_NOT_LOGGED_IN, CKR_CRYPTOKI_NOT_INITIALIZED}) {
      SetUp();
      ASSERT_EQ(HeldStatus::kDone, open().status);
      const std::size_t before = td::calls().size();
      td::fail(fn, code);
      const Done done = sign();
      const std::string what = std::string(td::name(fn)) + " failed with " + std::to_string(code);
      EXPECT_TRUE(same({HeldStatus::kDone, 0}, done.outcome)) << what << ": " << show(done.outcome);
      EXPECT_EQ(signature_of(alice_), done.output) << what;
      const std::vector<Fn> made = calls_since(before);
      EXPECT_EQ(1, std::count(made.begin(), made.end(), Fn::Initialize)) << what;
      EXPECT_EQ(1, std::count(made.begin(), made.end(), Fn::Login)) << what;
      EXPECT_EQ(Fn::Sign, made.back()) << what;
      EXPECT_EQ(HeldStatus::kDone, held_session_close(opened_.handle).status);
      opened_.handle = 0;
      expect_module_let_go();
    }
  }
}

TEST_F(HeldSessionTest, AFailureThatIsNotTheCardGoingAwayIsTheResultWithoutAFreshOpen) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  const std::size_t before = td::calls().size();
  td::fail(Fn::Sign, CKR_FUNCTION_FAILED);
  EXPECT_TRUE(same({HeldStatus::kRefused, static_cast<int>(CKR_FUNCTION_FAILED)}, sign().outcome));
  EXPECT_EQ((std::vector<Fn>{Fn::SignInit, Fn::Sign, Fn::GetSlotList, Fn::GetSlotList}),
            calls_since(before))
      << "the slot still holds the token: no fresh open";
  EXPECT_EQ(HeldStatus::kDone, sign().outcome.status);
}

// The look at the slots after a refusal reads only the list it allocated, whatever count the
// module claims for it (under AddressSanitizer a read past it fails the test). Here the token
// has moved to another reader: its slot no longer holds it, and the fresh open finds it there.
TEST_F(HeldSessionTest, TheLookAtTheSlotsAfterARefusalReadsOnlyItsList) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  td::token().slots = {9};
  td::lie(td::Lie::kSlotListClaims, 4096);
  td::fail(Fn::Sign, CKR_FUNCTION_FAILED);
  const Done done = sign();
  EXPECT_TRUE(same({HeldStatus::kDone, 0}, done.outcome)) << show(done.outcome);
  EXPECT_EQ(signature_of(alice_), done.output);
  EXPECT_EQ(2, td::count(Fn::Login)) << "one fresh open, on the token's new slot";
  EXPECT_EQ(9u, last(Fn::OpenSession).args[0]);
}

TEST_F(HeldSessionTest, ACardPulledOutAndPutBackBetweenTwoSignaturesIsOpenedAfresh) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  ASSERT_EQ(HeldStatus::kDone, sign().outcome.status);
  td::remove_token();
  td::insert_token();
  const Done after = sign();
  EXPECT_TRUE(same({HeldStatus::kDone, 0}, after.outcome)) << show(after.outcome);
  EXPECT_EQ(signature_of(alice_), after.output);
  EXPECT_EQ(2, td::count(Fn::Login));
  EXPECT_EQ(HeldStatus::kDone, decrypt(1).outcome.status) << "every key is found again";
}

TEST_F(HeldSessionTest, ACardStillAbsentFailsAtOnceAndTheSessionWaitsForIt) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  td::remove_token();
  const std::size_t before = td::calls().size();
  EXPECT_EQ(HeldStatus::kCardAbsent, sign().outcome.status);
  const std::vector<Fn> made = calls_since(before);
  EXPECT_EQ(0, std::count(made.begin(), made.end(), Fn::Login));
  EXPECT_FALSE(td::initialized()) << "the dropped session's module is finalised";
  EXPECT_EQ(HeldStatus::kCardAbsent, sign().outcome.status);
  td::insert_token();
  EXPECT_EQ(HeldStatus::kDone, sign().outcome.status);
}

TEST_F(HeldSessionTest, AnotherCardOrAnotherKeyIsAClearFailureAndNeverSigns) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  td::remove_token();
  td::token().info.serialNumber[7] = '2';  // another card
  td::insert_token();
  const std::size_t before = td::calls().size();
  EXPECT_TRUE(
      same({HeldStatus::kCardChanged, static_cast<int>(CKR_TOKEN_NOT_RECOGNIZED)}, sign().outcome));
  const std::vector<Fn> to_other = calls_since(before);
  EXPECT_EQ(0, std::count(to_other.begin(), to_other.end(), Fn::Login))
      << "no PIN for another card: it is told apart before the login";
  EXPECT_FALSE(td::initialized());
  td::remove_token();
  td::token().info.serialNumber[7] = '1';
  td::token().objects[alice_ - kFirstObject].modulus = modulus(0xC2);  // the same card, a new key
  td::insert_token();
  EXPECT_TRUE(
      same({HeldStatus::kCardChanged, static_cast<int>(CKR_KEY_HANDLE_INVALID)}, sign().outcome));
  const auto& journal = td::journal();
  EXPECT_TRUE(std::none_of(journal.begin() + static_cast<std::ptrdiff_t>(before), journal.end(),
                           [](const td::Call& call) {
                             return call.fn == Fn::Sign ||
                                    (call.fn == Fn::SignInit && call.rv == CKR_OK);
                           }))
      << "no signature started after the card went away";
  EXPECT_EQ(HeldStatus::kDone, sign(1).outcome.status) << "bob's key is the same";
}

// A card that shares the serial number (a virtual card made again, a careless issuer) is told
// apart by the key's certificate, which a card shows before the login: it gets no PIN.
TEST_F(HeldSessionTest, AnotherCardOfTheSameSerialNumberIsToldByTheCertificateBeforeTheLogin) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  td::remove_token();
  td::token().objects[certificate_ - kFirstObject].value = {0x30, 0x82, 0x02};
  td::token().pin = "5555";  // the other card's own PIN
  td::insert_token();
  const std::size_t before = td::calls().size();
  EXPECT_TRUE(
      same({HeldStatus::kCardChanged, static_cast<int>(CKR_TOKEN_NOT_RECOGNIZED)}, sign().outcome));
  const std::vector<Fn> made = calls_since(before);
  EXPECT_EQ(0, std::count(made.begin(), made.end(), Fn::Login));
  EXPECT_EQ(3, td::token().tries_left);
  EXPECT_EQ(HeldStatus::kDone, sign(1, "5555").outcome.status)
      << "bob has no certificate: the serial number tells his card, then his label and modulus";
}

TEST_F(HeldSessionTest, APinRefusedAtAFreshOpenIsReportedAsSuchAndTriedOnce) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  td::remove_token();
  td::token().pin = "9876";  // the card's PIN was changed meanwhile
  td::insert_token();
  const HeldOutcome refused = sign().outcome;
  EXPECT_TRUE(same({HeldStatus::kPinRefused, static_cast<int>(CKR_PIN_INCORRECT)}, refused))
      << show(refused);
  EXPECT_EQ(2, td::token().tries_left) << "one login with the refused PIN";
  EXPECT_EQ(HeldStatus::kDone, sign(0, "9876").outcome.status);
}

TEST_F(HeldSessionTest, AKeyWithALoginOfItsOwnGetsItAfterEachInit) {
  td::set_attribute(alice_, CKA_ALWAYS_AUTHENTICATE, {1});
  ASSERT_EQ(HeldStatus::kDone, open().status);
  const std::size_t before = td::calls().size();
  const Done done = sign();
  ASSERT_EQ(HeldStatus::kDone, done.outcome.status) << show(done.outcome);
  EXPECT_EQ((std::vector<Fn>{Fn::SignInit, Fn::Login, Fn::Sign}), calls_since(before));
  EXPECT_EQ(CKU_CONTEXT_SPECIFIC, last(Fn::Login).args[1]);
  EXPECT_EQ(signature_of(alice_), done.output);

  EXPECT_TRUE(same({HeldStatus::kRefused, kArgumentRefused}, sign(0, "").outcome))
      << "no PIN for the key's own login";
  const Done wrong = sign(0, "0000");
  EXPECT_TRUE(same({HeldStatus::kPinRefused, static_cast<int>(CKR_PIN_INCORRECT)}, wrong.outcome))
      << show(wrong.outcome);
  EXPECT_EQ(HeldStatus::kDone, sign().outcome.status)
      << "the refused login's operation was ended: the session stays usable";
  EXPECT_EQ(3, td::token().tries_left);
}

TEST_F(HeldSessionTest, ThePerCallOperationsMeanwhileLeaveTheSessionAndItsModuleInPlace) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  unsigned char out[kMaxRsaBlockBytes];
  unsigned int length = 0;
  const td::Bytes in = td::bytes_of("digest info");
  EXPECT_EQ(static_cast<int>(CKR_USER_ALREADY_LOGGED_IN),
            qorv_pkcs11_encrypt("alice", 5, in.data(), in.size(), kDoublePin.c_str(),
                                kDoublePin.size(), true, out, &length))
      << "the user is logged in already: the PIN is not checked";
  EXPECT_EQ(static_cast<int>(CKR_USER_ALREADY_LOGGED_IN),
            qorv_pkcs11_verify_pin(kDoublePin.c_str(), kDoublePin.size()));
  const MallocPtr<PKCS11_all_aliases_st> aliases(qorv_pkcs11_get_all_aliases());
  ASSERT_NE(nullptr, aliases);
  EXPECT_STREQ("alice", aliases->alias);
  const MallocPtr<PKCS11_CERT_BYTES> cert(qorv_pkcs11_getCertChain("alice"));
  ASSERT_NE(nullptr, cert);
  EXPECT_EQ(3, cert->cert_len);
  EXPECT_NE(0, qorv_pkcs11_get_token_info().serialNumber[0]);
  EXPECT_TRUE(td::initialized());
  EXPECT_TRUE(td::logged_in());
  EXPECT_EQ(1, td::open_sessions()) << "only the held session";
  EXPECT_EQ(0, td::count(Fn::Logout));
  EXPECT_EQ(0, td::count(Fn::Finalize));
  const std::size_t before = td::calls().size();
  EXPECT_EQ(HeldStatus::kDone, sign().outcome.status);
  EXPECT_EQ((std::vector<Fn>{Fn::SignInit, Fn::Sign}), calls_since(before));

  ASSERT_EQ(HeldStatus::kDone, held_session_close(opened_.handle).status);
  opened_.handle = 0;
  expect_module_let_go();
  EXPECT_EQ(0, qorv_pkcs11_encrypt("alice", 5, in.data(), in.size(), kDoublePin.c_str(),
                                   kDoublePin.size(), true, out, &length))
      << "with the session closed the per-call path works again";
}

TEST_F(HeldSessionTest, AModuleOfAnotherUserIsSharedAndNotFinalised) {
  td::lie(td::Lie::kAlreadyInitialized);
  ASSERT_EQ(HeldStatus::kDone, open().status);
  ASSERT_EQ(HeldStatus::kDone, held_session_close(opened_.handle).status);
  opened_.handle = 0;
  EXPECT_TRUE(td::initialized());
  EXPECT_EQ(0, td::count(Fn::Finalize));
  EXPECT_EQ(0, td::open_sessions());
}

TEST_F(HeldSessionTest, AUserLoggedInByAnotherIsARefusalThatKeepsThatLogin) {
  td::lie(td::Lie::kUserAlreadyLoggedIn);
  EXPECT_TRUE(same({HeldStatus::kRefused, static_cast<int>(CKR_USER_ALREADY_LOGGED_IN)}, open()));
  EXPECT_EQ(0u, opened_.handle);
  EXPECT_TRUE(td::logged_in());
  EXPECT_EQ(0, td::count(Fn::Logout));
  EXPECT_EQ(1, td::open_sessions()) << "the other user's session";
  EXPECT_EQ(0, td::count(Fn::Finalize));
  EXPECT_EQ(0u, opened_.contents.key_count);
}

TEST_F(HeldSessionTest, ASecondOpenWhileOneIsLoggedInIsRefused) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  std::uint64_t second = 0;
  HeldContents contents;
  EXPECT_EQ(static_cast<int>(CKR_USER_ALREADY_LOGGED_IN),
            held_session_open(kDoublePin.c_str(), kDoublePin.size(), &second, &contents).result);
  EXPECT_EQ(0u, second);
  EXPECT_EQ(HeldStatus::kDone, sign().outcome.status) << "the first session keeps its login";
}

TEST_F(HeldSessionTest, AHostileTokenCannotMakeTheOpenHoldMoreThanItsBounds) {
  td::lie(td::Lie::kLengthQueryClaims, CK_ULONG{1} << 40);
  EXPECT_EQ(HeldStatus::kDone, open().status) << show(opened_.outcome);
  EXPECT_EQ(0u, opened_.contents.key_count) << "the first label passes the bound";
  held_session_close(opened_.handle);
  opened_.handle = 0;

  SetUp();
  td::lie(td::Lie::kEndlessSearch);
  EXPECT_EQ(HeldStatus::kDone, open().status);
  EXPECT_EQ(1u, opened_.contents.key_count) << "the search's repeat ends it";
}

}  // namespace
