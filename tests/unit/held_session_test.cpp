// The held session: one open, then operations in that session alone; a card that goes away
// (each step, between two operations, for good, swapped for another); keys with a login of
// their own; the per-call operations meanwhile; and the module left as the session found it.
#include <algorithm>
#include <cstring>
#include <functional>

#include "card/card_ops.h"
#include "test_support.h"

namespace {

using td::Fn;

// The handle the double gives its first object; the others follow in the order added.
constexpr CK_OBJECT_HANDLE kFirstObject = 0x200;

// Sixteen characters padded with blanks and no terminating zero, so it is copied and compared by
// size and never as a C string. The character at index 7 is the '1' that a test below turns into
// '2' to make another card.
constexpr unsigned char kSerial[16] = {'S', 'E', 'R', 'I', 'A', 'L', '-', '1',
                                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// Copies the value's own memory, so the result is as wide as CK_ULONG and in the host's byte
// order. That is how PKCS #11 holds a CK_ULONG attribute such as CKA_KEY_TYPE or CKA_CLASS.
td::Bytes little_endian(CK_ULONG value) {
  td::Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// 256 bytes make a 2048-bit modulus. Only the first byte differs from one key to another, which is
// enough for the tests to tell alice (0xC1), bob (0xB0) and alice's replaced key (0xC2) apart.
td::Bytes modulus(std::uint8_t first) {
  td::Bytes bytes(256, 0x33);
  bytes[0] = first;
  return bytes;
}

// The open's results, kept for the test.
struct Opened {
  // Starts as a failure, so a test that reads it before an open cannot take it for success.
  HeldOutcome outcome{HeldStatus::kRefused, -1};
  // Zero means there is nothing to close: TearDown tests for it, and a test that has closed its
  // session sets it back to zero.
  std::uint64_t handle = 0;
  HeldContents contents;
};

// One block's operation and its result.
struct Done {
  HeldOutcome outcome;
  // Cut to the length the call reported. That length starts at 0, so a failed call that reports
  // none leaves this empty.
  td::Bytes output;
};

// Both fields must agree: a refusal with another result code than the expected one is a mismatch,
// not a pass.
bool same(const HeldOutcome& a, const HeldOutcome& b) {
  return a.status == b.status && a.result == b.result;
}

// Text for the failure messages, giving the status as its number beside the PKCS #11 or library
// result.
std::string show(const HeldOutcome& outcome) {
  return "status " + std::to_string(static_cast<int>(outcome.status)) + ", result " +
         std::to_string(outcome.result);
}

// The fixture puts three objects on the double's token in a fixed order: alice's key (0x200), her
// certificate (0x201) and bob's key (0x202). The open lists keys apart from certificates, so the
// key indexes the operations take are 0 for alice and 1 for bob. The helpers work on the session
// in opened_, which a test may overwrite to try another handle.
class HeldSessionTest : public CardTest {
 protected:
  // Tests that loop call this again to start each run afresh, without a TearDown in between. They
  // must have closed their session and zeroed opened_.handle first.
  void SetUp() override {
    // The base comes first, because the lines after it write into the double's token and add
    // objects to it.
    CardTest::SetUp();
    hostlog::set_stream_enabled(false);
    std::memcpy(td::token().info.serialNumber, kSerial, sizeof kSerial);
    std::memcpy(td::token().info.label, "held token", 10);
    alice_ = add_key("alice", modulus(0xC1));
    // The key and its certificate share this CKA_ID, which ties them together. Bob gets neither a
    // CKA_ID nor a certificate, and several tests lean on that difference.
    td::set_attribute(alice_, CKA_ID, {0x0A, 0x11});
    certificate_ = td::add_certificate("alice", {0x30, 0x82, 0x01});
    td::set_attribute(certificate_, CKA_ID, {0x0A, 0x11});
    bob_ = add_key("bob", modulus(0xB0));
  }
  void TearDown() override {
    // Reached with a live handle when an assertion ended the test early or the test left its
    // session open. Where the test closed it but kept the handle, this second close answers
    // kClosed and the result is dropped.
    if (opened_.handle != 0) {
      (void)held_session_close(opened_.handle);
    }
    hostlog::set_stream_enabled(true);
    CardTest::TearDown();
  }

  // CKA_SIGN and CKA_DECRYPT are what the open reports as the key's usage flags.
  // CKA_ALWAYS_AUTHENTICATE is 0, so signing needs no login beyond the session's; a test that
  // wants one sets the attribute to 1 before its open.
  static CK_OBJECT_HANDLE add_key(const std::string& label, const td::Bytes& n) {
    const CK_OBJECT_HANDLE key = td::add_private_key(label, n);
    td::set_attribute(key, CKA_KEY_TYPE, little_endian(CKK_RSA));
    td::set_attribute(key, CKA_SIGN, {1});
    td::set_attribute(key, CKA_DECRYPT, {1});
    td::set_attribute(key, CKA_ALWAYS_AUTHENTICATE, {0});
    return key;
  }

  HeldOutcome open(const std::string& pin = kDoublePin) {
    // Emptied first, so that a failed open is not judged by the contents of an earlier one.
    opened_.contents = HeldContents{};
    opened_.outcome =
        held_session_open(pin.c_str(), pin.size(), &opened_.handle, &opened_.contents);
    return opened_.outcome;
  }

  // `key` is the index in the open's contents, not an object handle. The PIN goes with the call
  // because a fresh open or a key's own login may need it; an empty one is passed as a null
  // pointer. The `true` asks for PKCS #1 padding, which takes room from the input of an RSA key.
  Done sign(std::size_t key = 0, const std::string& pin = kDoublePin,
            const td::Bytes& in = td::bytes_of("digest info")) {
    // The output area has the full size a block can need; the resize after the call keeps the part
    // that was reported as written.
    Done done{{}, td::Bytes(kMaxRsaBlockBytes)};
    unsigned int length = 0;
    done.outcome = held_session_sign(opened_.handle, key, in.data(), in.size(), true,
                                     pin.empty() ? nullptr : pin.c_str(), pin.size(),
                                     done.output.data(), &length);
    done.output.resize(length);
    return done;
  }

  // Passes `false` where sign passes `true`, so the whole block comes back with no padding taken
  // off. The default input is 256 bytes, the size of the fixture's moduli.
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
    // Handles count up from kFirstObject, so the difference is the object's index: bob's 0x202
    // gives objects[2]. This holds as long as the objects have not been cleared and added anew.
    return td::key_output(Fn::Sign, td::token().objects[key - kFirstObject], in);
  }

  // The calls made since `from` in the journal.
  static std::vector<Fn> calls_since(std::size_t from) {
    // `from` is the journal's size noted before the action under test, so the tail from there
    // holds just that action's calls, in order.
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

  // Written by open and read by sign, decrypt and the EC fixture's derive, all of which use the
  // handle kept here.
  Opened opened_;
  CK_OBJECT_HANDLE alice_ = 0;
  CK_OBJECT_HANDLE certificate_ = 0;
  CK_OBJECT_HANDLE bob_ = 0;
};

// The open is checked against what SetUp put on the token, then three operations are compared with
// the exact calls they may make. The close must undo the open in reverse: logout, session, module.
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
  // The two flags come from the CKA_SIGN and CKA_DECRYPT that add_key sets.
  EXPECT_EQ(kKeySigns | kKeyDecrypts, c.keys[0].usage);
  EXPECT_EQ(0u, c.keys[1].id.size) << "a key without CKA_ID has an empty one";
  ASSERT_EQ(1u, c.certificate_count);
  EXPECT_EQ(3u, c.certificates[0].value.size);
  EXPECT_EQ(0, std::memcmp(c.serial, kSerial, sizeof kSerial));
  EXPECT_EQ(0, std::memcmp(c.token_label, "held token", 10));
  EXPECT_TRUE(td::logged_in());
  EXPECT_EQ(1, td::count(Fn::Login));

  // Noted after the open, so its login and searches do not count as calls of the operations.
  const std::size_t before = td::calls().size();
  const Done first = sign(0);
  const Done second = sign(1);
  const Done plain = decrypt(0);
  ASSERT_TRUE(same({HeldStatus::kDone, 0}, first.outcome)) << show(first.outcome);
  EXPECT_EQ(signature_of(alice_), first.output);
  EXPECT_EQ(signature_of(bob_), second.output);
  EXPECT_EQ(td::Bytes(256, 0x42), plain.output);
  // Two calls for each of the three operations make six, which is why the close's calls are looked
  // for from `before + 6` further down.
  EXPECT_EQ((std::vector<Fn>{Fn::SignInit, Fn::Sign, Fn::SignInit, Fn::Sign, Fn::DecryptInit,
                             Fn::Decrypt}),
            calls_since(before))
      << "no initialisation, session, login or search after the open";

  ASSERT_TRUE(same({HeldStatus::kDone, 0}, held_session_close(opened_.handle)));
  EXPECT_EQ((std::vector<Fn>{Fn::Logout, Fn::CloseSession, Fn::Finalize}), calls_since(before + 6));
  expect_module_let_go();
}

// Tries handles near the live one and far from it, for an operation and for a close. It then shows
// that the live session still works, and that its own handle is dead once closed.
TEST_F(HeldSessionTest, AHandleClosedOrNeverGivenReachesNothing) {
  ASSERT_TRUE(same({HeldStatus::kDone, 0}, open()));
  const std::uint64_t handle = opened_.handle;
  for (const std::uint64_t forged :
       {std::uint64_t{0}, handle + 1, handle ^ (std::uint64_t{1} << 40), handle + 16,
        ~std::uint64_t{0}}) {
    // sign takes its handle from opened_, so the forged value is planted there and the true one is
    // put back after the loop.
    opened_.handle = forged;
    EXPECT_EQ(HeldStatus::kClosed, sign().outcome.status) << forged;
    EXPECT_EQ(HeldStatus::kClosed, held_session_close(forged).status) << forged;
  }
  opened_.handle = handle;
  EXPECT_EQ(HeldStatus::kDone, sign().outcome.status) << "the live session is untouched";
  EXPECT_EQ(HeldStatus::kDone, held_session_close(handle).status);
  // The journal's size must stay the same through the next three calls: a closed handle has to be
  // refused before the module is called.
  const std::size_t after_close = td::calls().size();
  EXPECT_EQ(HeldStatus::kClosed, sign().outcome.status);
  EXPECT_EQ(HeldStatus::kClosed, decrypt().outcome.status);
  EXPECT_EQ(HeldStatus::kClosed, held_session_close(handle).status) << "no double close";
  EXPECT_EQ(after_close, td::calls().size()) << "a closed handle reaches no module call";
  opened_.handle = 0;
  expect_module_let_go();
}

// Covers a null PIN, an empty PIN, a key index past the end, null input and input of the wrong
// size. The journal's size is compared before and after to show that the module was not called.
TEST_F(HeldSessionTest, RefusedArgumentsReachNoCard) {
  std::uint64_t handle = 0;
  HeldContents contents;
  EXPECT_EQ(kArgumentRefused, held_session_open(nullptr, 4, &handle, &contents).result);
  EXPECT_EQ(kArgumentRefused, held_session_open("1234", 0, &handle, &contents).result);
  EXPECT_EQ(0u, td::calls().size());
  ASSERT_TRUE(same({HeldStatus::kDone, 0}, open()));
  const std::size_t before = td::calls().size();
  // Two keys have indexes 0 and 1, so 2 is the first one out of range.
  EXPECT_TRUE(same({HeldStatus::kRefused, kArgumentRefused}, sign(2).outcome)) << "no key 2";
  unsigned int length = 0;
  unsigned char out[kMaxRsaBlockBytes];
  EXPECT_EQ(
      kArgumentRefused,
      held_session_sign(opened_.handle, 0, nullptr, 4, true, nullptr, 0, out, &length).result);
  // PKCS #1 v1.5 signature padding takes at least 11 bytes, so a 256-byte modulus leaves room for
  // 245; 250 is too many.
  EXPECT_TRUE(same({HeldStatus::kRefused, static_cast<int>(CKR_DATA_LEN_RANGE)},
                   sign(0, kDoublePin, td::Bytes(250, 1)).outcome))
      << "PKCS #1 padding leaves no room";
  // One byte more than the modulus's 256.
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
  // The successful run above serves as the script: its journal gives the open's calls in order, so
  // a call added to the open later is tested here without a change.
  std::vector<Fn> path = td::calls();
  path.resize(path.size() - 3);  // the close's calls
  int runs = 0;
  for (const CK_RV code : {CKR_DEVICE_REMOVED, CKR_FUNCTION_FAILED}) {
    for (std::size_t step = 0; step < path.size(); ++step) {
      // The double fails the nth call of a function, so the step is turned into its count among
      // calls of the same name. In a path A, B, A the step at index 2 gives nth = 2, the second A.
      const int nth = static_cast<int>(std::count(
          path.begin(), path.begin() + static_cast<std::ptrdiff_t>(step + 1), path[step]));
      SetUp();
      // Set after SetUp and before the open, so the count of calls runs over this open alone.
      td::fail(path[step], code, nth);
      const HeldOutcome got = open();
      const std::string what = std::string(td::name(path[step])) + " #" + std::to_string(nth) +
                               " failed with " + std::to_string(code);
      if (got.status == HeldStatus::kDone) {
        // Only a missing answer about a key (its type, its usages) or a search's end may fail.
        EXPECT_TRUE(path[step] == Fn::GetAttributeValue || path[step] == Fn::FindObjectsFinal)
            << what;
        // Closed here so that the checks below ask the same of an open that succeeded as of one
        // that failed: nothing left behind.
        EXPECT_EQ(HeldStatus::kDone, held_session_close(opened_.handle).status) << what;
      } else if (path[step] == Fn::Login) {
        // The same failed login has two meanings: a removed device is reported as an absent card,
        // any other failure as a refusal.
        EXPECT_EQ(code == CKR_DEVICE_REMOVED ? HeldStatus::kCardAbsent : HeldStatus::kRefused,
                  got.status)
            << what;
      }
      // Both outcomes end with no session, and the next SetUp or the TearDown must not find an old
      // handle.
      opened_.handle = 0;
      EXPECT_FALSE(td::initialized()) << what;
      EXPECT_EQ(0, td::open_sessions()) << what;
      EXPECT_FALSE(td::logged_in()) << what;
      EXPECT_EQ(0, td::left_to_finalize()) << what;
      ++runs;
    }
  }
  // Guards against a loop that tested nothing. There are two runs for each step, so more than 20
  // runs means the recorded path held at least 11 calls.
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
      // Noted after the first open, so the single C_Initialize and C_Login counted below belong to
      // the fresh open.
      const std::size_t before = td::calls().size();
      // The failure strikes once; the second attempt, after the fresh open, meets a module that
      // works.
      td::fail(fn, code);
      const Done done = sign();
      const std::string what = std::string(td::name(fn)) + " failed with " + std::to_string(code);
      EXPECT_TRUE(same({HeldStatus::kDone, 0}, done.outcome)) << what << ": " << show(done.outcome);
      EXPECT_EQ(signature_of(alice_), done.output) << what;
      const std::vector<Fn> made = calls_since(before);
      EXPECT_EQ(1, std::count(made.begin(), made.end(), Fn::Initialize)) << what;
      EXPECT_EQ(1, std::count(made.begin(), made.end(), Fn::Login)) << what;
      // The signature made again is the last call: nothing is closed or looked up after it, and
      // the session stays held.
      EXPECT_EQ(Fn::Sign, made.back()) << what;
      EXPECT_EQ(HeldStatus::kDone, held_session_close(opened_.handle).status);
      opened_.handle = 0;
      expect_module_let_go();
    }
  }
}

// CKR_FUNCTION_FAILED does not say whether the card is there, so the library lists the slots, a
// call for the count and one for the list. The token is still in its slot, so the failure goes to
// the caller as it is, and the same session signs again afterwards.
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
  // The token is in one slot, while the module claims 4096 entries. A loop that trusted the claim
  // would run far past the list.
  td::lie(td::Lie::kSlotListClaims, 4096);
  td::fail(Fn::Sign, CKR_FUNCTION_FAILED);
  const Done done = sign();
  EXPECT_TRUE(same({HeldStatus::kDone, 0}, done.outcome)) << show(done.outcome);
  EXPECT_EQ(signature_of(alice_), done.output);
  EXPECT_EQ(2, td::count(Fn::Login)) << "one fresh open, on the token's new slot";
  // The first argument of C_OpenSession is the slot, so this shows that the fresh open went to
  // slot 9 and not to the slot remembered from before.
  EXPECT_EQ(9u, last(Fn::OpenSession).args[0]);
}

// The module's session and login are lost with the card although the same card is back. The
// signature has to notice that, open afresh and succeed under the caller's unchanged handle. Two
// logins in all are the first open's and the fresh one's.
TEST_F(HeldSessionTest, ACardPulledOutAndPutBackBetweenTwoSignaturesIsOpenedAfresh) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  ASSERT_EQ(HeldStatus::kDone, sign().outcome.status);
  td::remove_token();
  td::insert_token();
  const Done after = sign();
  EXPECT_TRUE(same({HeldStatus::kDone, 0}, after.outcome)) << show(after.outcome);
  EXPECT_EQ(signature_of(alice_), after.output);
  EXPECT_EQ(2, td::count(Fn::Login));
  // Signs were made with alice's key, so this uses bob's, whose object must have been found again
  // in the same fresh open.
  EXPECT_EQ(HeldStatus::kDone, decrypt(1).outcome.status) << "every key is found again";
}

// An absent card drops the module's session but not the caller's handle: the answer is kCardAbsent
// and not kClosed, each operation looks for the card again, and the first one after its return
// succeeds with no new open by the caller.
TEST_F(HeldSessionTest, ACardStillAbsentFailsAtOnceAndTheSessionWaitsForIt) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  td::remove_token();
  const std::size_t before = td::calls().size();
  EXPECT_EQ(HeldStatus::kCardAbsent, sign().outcome.status);
  const std::vector<Fn> made = calls_since(before);
  // With no card there is nothing to log in to, so the PIN must not go out.
  EXPECT_EQ(0, std::count(made.begin(), made.end(), Fn::Login));
  EXPECT_FALSE(td::initialized()) << "the dropped session's module is finalised";
  EXPECT_EQ(HeldStatus::kCardAbsent, sign().outcome.status);
  td::insert_token();
  EXPECT_EQ(HeldStatus::kDone, sign().outcome.status);
}

// Two changes are tried behind the same handle. Another serial number is caught before the login.
// A new modulus under the old serial number, label and certificate is caught when the key is
// compared, before it signs.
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
  // Only the modulus's first byte changes, 0xC1 to 0xC2; the label still matches, so a search by
  // label alone would accept this key.
  td::token().objects[alice_ - kFirstObject].modulus = modulus(0xC2);  // the same card, a new key
  td::insert_token();
  EXPECT_TRUE(
      same({HeldStatus::kCardChanged, static_cast<int>(CKR_KEY_HANDLE_INVALID)}, sign().outcome));
  const auto& journal = td::journal();
  EXPECT_TRUE(std::none_of(journal.begin() + static_cast<std::ptrdiff_t>(before), journal.end(),
                           [](const td::Call& call) {
                             // A C_SignInit may well have been tried on the lost session and
                             // failed, so just those that returned CKR_OK count as a signature
                             // started.
                             return call.fn == Fn::Sign ||
                                    (call.fn == Fn::SignInit && call.rv == CKR_OK);
                           }))
      << "no signature started after the card went away";
  // The mismatch belongs to alice's key alone. The handle stays usable for a key that has not
  // changed.
  EXPECT_EQ(HeldStatus::kDone, sign(1).outcome.status) << "bob's key is the same";
}

// A card that shares the serial number (a virtual card made again, a careless issuer) is told
// apart by the key's certificate, which a card shows before the login: it gets no PIN.
TEST_F(HeldSessionTest, AnotherCardOfTheSameSerialNumberIsToldByTheCertificateBeforeTheLogin) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  td::remove_token();
  // The last byte goes from 0x01 to 0x02 while the serial number and the label stay, so the
  // certificate's value is the one thing that differs before a login.
  td::token().objects[certificate_ - kFirstObject].value = {0x30, 0x82, 0x02};
  td::token().pin = "5555";  // the other card's own PIN
  td::insert_token();
  const std::size_t before = td::calls().size();
  EXPECT_TRUE(
      same({HeldStatus::kCardChanged, static_cast<int>(CKR_TOKEN_NOT_RECOGNIZED)}, sign().outcome));
  const std::vector<Fn> made = calls_since(before);
  EXPECT_EQ(0, std::count(made.begin(), made.end(), Fn::Login));
  // All three tries are left, so the first card's PIN was not spent on this one.
  EXPECT_EQ(3, td::token().tries_left);
  // The fresh open logs in with the PIN given to this operation, so the call has to bring the new
  // card's own.
  EXPECT_EQ(HeldStatus::kDone, sign(1, "5555").outcome.status)
      << "bob has no certificate: the serial number tells his card, then his label and modulus";
}

// A fresh open uses the PIN that came with the operation. A refused one must not be tried again by
// the library, since each try brings the card closer to blocking; the caller can then bring the
// right PIN to the same handle.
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

// The attribute is set before the open, which reads it. Such a key needs a CKU_CONTEXT_SPECIFIC
// login between C_SignInit and C_Sign, on top of the session's login, so every signature must
// bring a PIN.
TEST_F(HeldSessionTest, AKeyWithALoginOfItsOwnGetsItAfterEachInit) {
  td::set_attribute(alice_, CKA_ALWAYS_AUTHENTICATE, {1});
  ASSERT_EQ(HeldStatus::kDone, open().status);
  const std::size_t before = td::calls().size();
  const Done done = sign();
  ASSERT_EQ(HeldStatus::kDone, done.outcome.status) << show(done.outcome);
  EXPECT_EQ((std::vector<Fn>{Fn::SignInit, Fn::Login, Fn::Sign}), calls_since(before));
  // The second argument of C_Login is the user type.
  EXPECT_EQ(CKU_CONTEXT_SPECIFIC, last(Fn::Login).args[1]);
  EXPECT_EQ(signature_of(alice_), done.output);

  EXPECT_TRUE(same({HeldStatus::kRefused, kArgumentRefused}, sign(0, "").outcome))
      << "no PIN for the key's own login";
  const Done wrong = sign(0, "0000");
  EXPECT_TRUE(same({HeldStatus::kPinRefused, static_cast<int>(CKR_PIN_INCORRECT)}, wrong.outcome))
      << show(wrong.outcome);
  // PKCS #11 refuses a new C_SignInit while an operation is active, so this would fail had the
  // signature begun with the wrong PIN been left open.
  EXPECT_EQ(HeldStatus::kDone, sign().outcome.status)
      << "the refused login's operation was ended: the session stays usable";
  EXPECT_EQ(3, td::token().tries_left);
}

// In PKCS #11 the login belongs to the application and the token, not to one session. The per-call
// functions therefore meet the held session's login: those that need a login of their own report
// it, those that read public data work, and none may log out or finalise the module.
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
  // The function hands over allocated memory, which MallocPtr frees at the end of the test.
  const MallocPtr<PKCS11_all_aliases_st> aliases(qorv_pkcs11_get_all_aliases());
  ASSERT_NE(nullptr, aliases);
  EXPECT_STREQ("alice", aliases->alias);
  const MallocPtr<PKCS11_CERT_BYTES> cert(qorv_pkcs11_getCertChain("alice"));
  ASSERT_NE(nullptr, cert);
  // Three bytes, the length of the value SetUp gave alice's certificate.
  EXPECT_EQ(3, cert->cert_len);
  EXPECT_NE(0, qorv_pkcs11_get_token_info().serialNumber[0]);
  EXPECT_TRUE(td::initialized());
  EXPECT_TRUE(td::logged_in());
  EXPECT_EQ(1, td::open_sessions()) << "only the held session";
  // A logout from a per-call function would end the held session's login too, and a finalise would
  // end the session itself; the signature below would then need a fresh open.
  EXPECT_EQ(0, td::count(Fn::Logout));
  EXPECT_EQ(0, td::count(Fn::Finalize));
  const std::size_t before = td::calls().size();
  EXPECT_EQ(HeldStatus::kDone, sign().outcome.status);
  EXPECT_EQ((std::vector<Fn>{Fn::SignInit, Fn::Sign}), calls_since(before));

  ASSERT_EQ(HeldStatus::kDone, held_session_close(opened_.handle).status);
  opened_.handle = 0;
  expect_module_let_go();
  // The same call that was answered CKR_USER_ALREADY_LOGGED_IN above now makes its own login and
  // succeeds.
  EXPECT_EQ(0, qorv_pkcs11_encrypt("alice", 5, in.data(), in.size(), kDoublePin.c_str(),
                                   kDoublePin.size(), true, out, &length))
      << "with the session closed the per-call path works again";
}

// When C_Initialize says the module is already initialised, somebody else in the process owns it.
// The close ends its own session but must leave C_Finalize to that owner.
TEST_F(HeldSessionTest, AModuleOfAnotherUserIsSharedAndNotFinalised) {
  td::lie(td::Lie::kAlreadyInitialized);
  ASSERT_EQ(HeldStatus::kDone, open().status);
  ASSERT_EQ(HeldStatus::kDone, held_session_close(opened_.handle).status);
  opened_.handle = 0;
  EXPECT_TRUE(td::initialized());
  EXPECT_EQ(0, td::count(Fn::Finalize));
  EXPECT_EQ(0, td::open_sessions());
}

// The open did not make this login, so it may neither use it nor end it. It closes its own
// session, leaves the handle at zero and the contents empty, and reports the module's code.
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

// The first session's login stands in the way of the second open. The refusal must leave the
// second handle at zero and must not take the first session's login or module down with it.
TEST_F(HeldSessionTest, ASecondOpenWhileOneIsLoggedInIsRefused) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  std::uint64_t second = 0;
  HeldContents contents;
  EXPECT_EQ(static_cast<int>(CKR_USER_ALREADY_LOGGED_IN),
            held_session_open(kDoublePin.c_str(), kDoublePin.size(), &second, &contents).result);
  EXPECT_EQ(0u, second);
  EXPECT_EQ(HeldStatus::kDone, sign().outcome.status) << "the first session keeps its login";
}

// Two lies of a module: a length of 2^40 bytes for an attribute, and a search that never ends.
// Neither fails the open. The key with the impossible label is left out, and the search stops when
// a handle comes back a second time.
TEST_F(HeldSessionTest, AHostileTokenCannotMakeTheOpenHoldMoreThanItsBounds) {
  td::lie(td::Lie::kLengthQueryClaims, CK_ULONG{1} << 40);
  EXPECT_EQ(HeldStatus::kDone, open().status) << show(opened_.outcome);
  EXPECT_EQ(0u, opened_.contents.key_count) << "the first label passes the bound";
  held_session_close(opened_.handle);
  opened_.handle = 0;

  // Starts again with an honest token; the session of the first half was closed and its handle
  // zeroed just above.
  SetUp();
  td::lie(td::Lie::kEndlessSearch);
  EXPECT_EQ(HeldStatus::kDone, open().status);
  EXPECT_EQ(1u, opened_.contents.key_count) << "the search's repeat ends it";
}

// --- EC keys ---

// The DER OIDs of the curves as CKA_EC_PARAMS holds them, with each curve's size.
struct Curve {
  const char* name;
  // Compared byte for byte with what the open returns, and with the key found again after a
  // removal.
  td::Bytes params;
  // The length of one coordinate, rounded up to whole bytes: 521 bits need 66. From it follow the
  // signature's 2 * bytes, the shared secret's bytes and the uncompressed point's 1 + 2 * bytes.
  std::size_t bytes;
};
const Curve kP256{"P-256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 32};
const Curve kP384{"P-384", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 48};
const Curve kP521{"P-521", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 66};
const Curve kBrainpool512{
    "brainpoolP512r1", {0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, 64};
// secp256k1: a curve the library does not name.
const Curve kUnnamed{"secp256k1", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}, 32};

// The uncompressed form, 0x04 then X and Y: 65 bytes for P-256, 133 for P-521. The coordinates are
// filler and not a computed point, as the tests compare bytes and sizes alone.
td::Bytes point_of(const Curve& curve, std::uint8_t fill = 0x77) {
  td::Bytes point(1 + 2 * curve.bytes, fill);
  point[0] = 0x04;
  return point;
}

// Adds carol's P-256 key and her certificate after the base's three objects, so her key is index 2
// in the open's contents. A test that loops reaches this SetUp too, and ec_ is then set anew.
class HeldSessionEcTest : public HeldSessionTest {
 protected:
  void SetUp() override {
    HeldSessionTest::SetUp();
    ec_ = add_ec_key("carol", kP256);
  }

  // An EC key whose ECDSA gives r||s of the curve's size, and whose agreement gives a secret
  // of that size; with a certificate of its own, as a card has it.
  static CK_OBJECT_HANDLE add_ec_key(const std::string& label, const Curve& curve,
                                     std::uint8_t id = 0x0E) {
    // No modulus, and a fixed output of 0xE5 bytes for r||s. The tests know the right signature by
    // its length and fill.
    const CK_OBJECT_HANDLE key = td::add_private_key(label, {}, td::Bytes(2 * curve.bytes, 0xE5));
    td::set_attribute(key, CKA_KEY_TYPE, little_endian(CKK_EC));
    td::set_attribute(key, CKA_EC_PARAMS, curve.params);
    td::set_attribute(key, CKA_ID, {id});
    td::set_attribute(key, CKA_SIGN, {1});
    td::set_attribute(key, CKA_ALWAYS_AUTHENTICATE, {0});
    // The value the double gives to the object C_DeriveKey makes from this key, so a secret of
    // 0x5C bytes shows it was read from the derived object.
    td::set_attribute(key, td::kDerivedValue, td::Bytes(curve.bytes, 0x5C));
    // The ID is also the last byte of the certificate's value, so two EC keys with different IDs
    // have different certificates.
    const CK_OBJECT_HANDLE certificate = td::add_certificate(label, {0x30, 0x82, 0x0E, id});
    td::set_attribute(certificate, CKA_ID, {id});
    return key;
  }

  // The index of the EC key in the open's contents (after alice and bob).
  static constexpr std::size_t kCarol = 2;

  Done derive(std::size_t key = kCarol, const td::Bytes& point = point_of(kP256),
              const std::string& pin = kDoublePin) {
    // Zeroed so that the check after the call can tell what was written.
    Done done{{}, td::Bytes(kMaxRsaBlockBytes, 0)};
    unsigned int length = 0;
    done.outcome = held_session_derive(opened_.handle, key, point.data(), point.size(),
                                       pin.empty() ? nullptr : pin.c_str(), pin.size(),
                                       done.output.data(), &length);
    // Looks at the area beyond the reported length. When the call fails and the length stays 0,
    // that is the whole area, so a refused agreement must leave no part of a secret behind.
    const bool wiped = std::all_of(done.output.begin() + length, done.output.end(),
                                   [](std::uint8_t byte) { return byte == 0; });
    EXPECT_TRUE(wiped) << "nothing but the secret in the output area";
    done.output.resize(length);
    return done;
  }

  // 32 bytes, the size of a SHA-256 digest.
  static td::Bytes digest() { return td::Bytes(32, 0xD1); }

  CK_OBJECT_HANDLE ec_ = 0;
};

// The three certificates stand for the three states of CKA_TRUSTED: true, absent and false. An
// absent one must read as not trusted.
TEST_F(HeldSessionEcTest, TheOpenReadsAnEcKeysTypeAndCurveAndEachCertificatesTrust) {
  td::set_attribute(certificate_, CKA_TRUSTED, {1});
  // A certificate with no CKA_ID and no key, which the open must list like the others.
  const CK_OBJECT_HANDLE anchor = td::add_certificate("anchor", {0x30, 0x01});
  td::set_attribute(anchor, CKA_TRUSTED, {0});
  ASSERT_EQ(HeldStatus::kDone, open().status);
  const HeldContents& c = opened_.contents;
  ASSERT_EQ(3u, c.key_count);
  EXPECT_EQ(CKK_EC, c.keys[kCarol].key_type);
  EXPECT_EQ(kP256.params,
            td::Bytes(c.keys[kCarol].ec_params.bytes.get(),
                      c.keys[kCarol].ec_params.bytes.get() + c.keys[kCarol].ec_params.size));
  EXPECT_EQ(0u, c.keys[kCarol].modulus.size);
  ASSERT_EQ(3u, c.certificate_count);
  EXPECT_TRUE(c.certificates[0].trusted) << "alice's, marked CK_TRUE";
  EXPECT_FALSE(c.certificates[1].trusted) << "carol's, with no CKA_TRUSTED";
  EXPECT_FALSE(c.certificates[2].trusted) << "the anchor's, marked CK_FALSE";
}

// r||s goes out as the card gives it, twice the curve's size, for each curve named.
TEST_F(HeldSessionEcTest, AnEcKeySignsTheCallersDigestWithEcdsa) {
  for (const Curve* curve : {&kP256, &kP384, &kP521, &kBrainpool512}) {
    SetUp();
    // Removes the fixture's keys, so that dave's is the only one and has index 0.
    td::token().objects.clear();
    const CK_OBJECT_HANDLE key = add_ec_key("dave", *curve);
    ASSERT_EQ(HeldStatus::kDone, open().status) << curve->name;
    const std::size_t before = td::calls().size();
    const Done done = sign(0, kDoublePin, digest());
    ASSERT_TRUE(same({HeldStatus::kDone, 0}, done.outcome)) << curve->name << show(done.outcome);
    // 64 bytes for P-256, 96 for P-384, 132 for P-521 and 128 for brainpoolP512r1.
    EXPECT_EQ(td::Bytes(2 * curve->bytes, 0xE5), done.output) << curve->name;
    EXPECT_EQ((std::vector<Fn>{Fn::SignInit, Fn::Sign}), calls_since(before)) << curve->name;
    EXPECT_EQ(CKM_ECDSA, last(Fn::SignInit).args[1]);
    EXPECT_EQ(key, last(Fn::SignInit).args[4]);
    // The digest reaches the card unchanged, with no padding or wrapping, although the sign helper
    // asks for PKCS #1 padding as it does for RSA keys.
    EXPECT_EQ(digest(), last(Fn::Sign).bytes);
    EXPECT_EQ(2 * curve->bytes, last(Fn::Sign).args[3]) << "the card is told r||s's size";
    held_session_close(opened_.handle);
    opened_.handle = 0;
  }
}

// PKCS #11 gives the agreed secret as a new object, so one agreement takes three calls: derive,
// read the value, destroy the object. The template must make an object that is readable and does
// not outlive the session.
TEST_F(HeldSessionEcTest, TheKeyAgreementReadsASessionSecretAndDestroysIt) {
  ASSERT_EQ(HeldStatus::kDone, open().status);
  const std::size_t before = td::calls().size();
  const Done done = derive();
  ASSERT_TRUE(same({HeldStatus::kDone, 0}, done.outcome)) << show(done.outcome);
  EXPECT_EQ(td::Bytes(32, 0x5C), done.output);
  EXPECT_EQ((std::vector<Fn>{Fn::DeriveKey, Fn::GetAttributeValue, Fn::DestroyObject}),
            calls_since(before));
  const td::Call& call = last(Fn::DeriveKey);
  EXPECT_EQ(CKM_ECDH1_DERIVE, call.args[1]);
  EXPECT_EQ(ec_, call.args[4]);
  EXPECT_EQ(point_of(kP256), call.bytes) << "the point as the caller gave it";
  // Gives an empty value for an attribute missing from the template, so leaving one out fails the
  // comparisons below.
  const auto attribute = [&call](CK_ATTRIBUTE_TYPE type) {
    for (const td::Attr& attr : call.attrs) {
      if (attr.type == type) {
        return attr.value;
      }
    }
    return td::Bytes{};
  };
  EXPECT_EQ(little_endian(CKO_SECRET_KEY), attribute(CKA_CLASS));
  EXPECT_EQ(little_endian(CKK_GENERIC_SECRET), attribute(CKA_KEY_TYPE));
  EXPECT_EQ(td::Bytes{CK_FALSE}, attribute(CKA_TOKEN)) << "a session object";
  // Together with CKA_EXTRACTABLE this is what lets C_GetAttributeValue read the secret's value; a
  // sensitive or unextractable object would keep it.
  EXPECT_EQ(td::Bytes{CK_FALSE}, attribute(CKA_SENSITIVE));
  EXPECT_EQ(td::Bytes{CK_TRUE}, attribute(CKA_EXTRACTABLE));
  EXPECT_EQ(0, td::live_derived_objects());
}

TEST_F(HeldSessionEcTest, APointTheCardRefusesRawGoesOnceMoreDerWrapped) {
  struct Case {
    const Curve* curve;
    td::Bytes prefix;  // the OCTET STRING's tag and length
  };
  // P-256's point has 65 bytes, which fits DER's short length 0x41. P-521's has 133, above 127, so
  // the long form 0x81 0x85 is needed. The two cases cover both forms.
  for (const Case& c : {Case{&kP256, {0x04, 0x41}}, Case{&kP521, {0x04, 0x81, 0x85}}}) {
    SetUp();
    td::token().objects.clear();
    add_ec_key("dave", *c.curve);
    td::token().derive_wants_der_point = true;
    ASSERT_EQ(HeldStatus::kDone, open().status);
    const Done done = derive(0, point_of(*c.curve));
    ASSERT_TRUE(same({HeldStatus::kDone, 0}, done.outcome)) << c.curve->name << show(done.outcome);
    EXPECT_EQ(td::Bytes(c.curve->bytes, 0x5C), done.output);
    // The raw point first, which the double refuses here, then the wrapped one.
    EXPECT_EQ(2, td::count(Fn::DeriveKey));
    td::Bytes wrapped = c.prefix;
    const td::Bytes point = point_of(*c.curve);
    wrapped.insert(wrapped.end(), point.begin(), point.end());
    EXPECT_EQ(wrapped, last(Fn::DeriveKey).bytes) << c.curve->name;
    held_session_close(opened_.handle);
    opened_.handle = 0;
  }
  SetUp();
  ASSERT_EQ(HeldStatus::kDone, open().status);
  // Here both forms are refused, and the module's own code must come back after the second try.
  td::fail_always(Fn::DeriveKey, CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(same({HeldStatus::kRefused, static_cast<int>(CKR_ARGUMENTS_BAD)}, derive().outcome));
  EXPECT_EQ(2, td::count(Fn::DeriveKey)) << "the wrapped form once, not in a loop";
}

// A raw point that also reads as DER (brainpoolP512r1's 129 bytes with an X that begins 0x7F):
// a module that takes both forms would unwrap it, so it goes wrapped first, and raw to a
// module that refuses the wrapped form.
TEST_F(HeldSessionEcTest, APointThatReadsAsDerGoesWrappedFirst) {
  // After the tag 0x04 the first byte of X reads as a length of 0x7F, that is 127, and exactly 127
  // bytes follow: 1 + 1 + 127 = 129, the whole point.
  const td::Bytes point = point_of(kBrainpool512, 0x7F);
  // 129 is above 127, so the header takes the long form: tag 0x04, then 0x81 and the length 0x81.
  td::Bytes wrapped = {0x04, 0x81, 0x81};
  wrapped.insert(wrapped.end(), point.begin(), point.end());
  for (const bool refuses_wrapped : {false, true}) {
    SetUp();
    td::token().objects.clear();
    add_ec_key("dave", kBrainpool512);
    ASSERT_EQ(HeldStatus::kDone, open().status);
    if (refuses_wrapped) {
      // Strikes the first C_DeriveKey alone, so the wrapped form is refused and the raw one that
      // follows is taken.
      td::fail(Fn::DeriveKey, CKR_MECHANISM_PARAM_INVALID);
    }
    const Done done = derive(0, point);
    ASSERT_TRUE(same({HeldStatus::kDone, 0}, done.outcome)) << show(done.outcome);
    EXPECT_EQ(td::Bytes(kBrainpool512.bytes, 0x5C), done.output);
    std::vector<td::Bytes> sent;
    for (const td::Call& call : td::journal()) {
      if (call.fn == Fn::DeriveKey) {
        sent.push_back(call.bytes);
      }
    }
    // Compared as a whole list, which checks the order of the forms and also that no further try
    // is made.
    const std::vector<td::Bytes> expected =
        refuses_wrapped ? std::vector<td::Bytes>{wrapped, point} : std::vector<td::Bytes>{wrapped};
    EXPECT_EQ(expected, sent);
    held_session_close(opened_.handle);
    opened_.handle = 0;
  }
}

// A module whose C_DeriveKey names an object of the token instead of a new secret (a
// certificate whose value has the curve's size, or the private key itself) gives none of
// that object's value out, and the library does not ask it to destroy the object.
TEST_F(HeldSessionEcTest, AnAgreementNamingATokenObjectGivesNoValueAndDestroysNothing) {
  for (const bool names_certificate : {true, false}) {
    SetUp();
    // 32 bytes are just the size of a P-256 secret, so a check of the length alone would let this
    // value through.
    const CK_OBJECT_HANDLE certificate = td::add_certificate("dave", td::Bytes(32, 0xCE));
    const CK_OBJECT_HANDLE named = names_certificate ? certificate : ec_;
    ASSERT_EQ(HeldStatus::kDone, open().status);
    // Makes C_DeriveKey succeed with the handle of an object that was on the token before the
    // call.
    td::answer(Fn::DeriveKey, named);
    const std::size_t before = td::calls().size();
    const Done done = derive();
    EXPECT_EQ(HeldStatus::kRefused, done.outcome.status) << named << ": " << show(done.outcome);
    EXPECT_TRUE(done.output.empty()) << named;
    const std::vector<Fn> made = calls_since(before);
    // Destroying what C_DeriveKey named would delete the user's certificate or private key from
    // the card.
    EXPECT_EQ(0, std::count(made.begin(), made.end(), Fn::DestroyObject)) << named;
    held_session_close(opened_.handle);
    opened_.handle = 0;
  }
}

// What an EC key, or a key that is not one, must not be given is refused before the card.
TEST_F(HeldSessionEcTest, InputAnEcKeyCannotTakeReachesNoCard) {
  add_ec_key("erin", kUnnamed, 0x0F);
  ASSERT_EQ(HeldStatus::kDone, open().status);
  // After alice, bob and carol.
  constexpr std::size_t kErin = 3;
  const std::size_t before = td::calls().size();
  td::Bytes compressed = point_of(kP256);
  // Only the first byte changes, to a compressed point's marker; the length stays 65, so the
  // refusal must come from the marker.
  compressed[0] = 0x02;
  // The operations run while the table is being filled, which is why the journal's size is noted
  // before it. The loop below only compares results already made.
  const struct {
    const char* what;
    Done done;
    CK_RV expected;
  } cases[] = {
      {"a digest longer than SHA-512's", sign(kCarol, kDoublePin, td::Bytes(65, 1)),
       CKR_DATA_LEN_RANGE},
      {"a curve not named: its sizes are unknown", sign(kErin, kDoublePin, digest()),
       CKR_DOMAIN_PARAMS_INVALID},
      {"the agreement on a curve not named", derive(kErin), CKR_DOMAIN_PARAMS_INVALID},
      {"an EC key decrypts nothing", decrypt(kCarol, td::Bytes(32, 1)), CKR_KEY_TYPE_INCONSISTENT},
      {"an RSA key agrees on no secret", derive(0), CKR_KEY_TYPE_INCONSISTENT},
      {"a point of another curve", derive(kCarol, point_of(kP384)), CKR_MECHANISM_PARAM_INVALID},
      {"a compressed point", derive(kCarol, compressed), CKR_MECHANISM_PARAM_INVALID},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same({HeldStatus::kRefused, static_cast<int>(c.expected)}, c.done.outcome))
        << c.what << ": " << show(c.done.outcome);
  }
  // Nine refusals and not one call of the module: type, curve and sizes are checked from what the
  // open read.
  EXPECT_EQ(before, td::calls().size());
}

// A card that answers other lengths than the curve's gets no result out, and no read or write
// past the areas (AddressSanitizer watches): the derived object is destroyed all the same.
TEST_F(HeldSessionEcTest, ACardLyingAboutLengthsGivesNoEcResult) {
  struct Case {
    const char* what;
    // A function and not a value, since it must act after SetUp has made a new token. The lambdas
    // that capture `this` read ec_ at that time.
    std::function<void()> lie;
    bool derives;
    CK_RV expected;
  };
  const Case cases[] = {
      {"a signature claimed longer than written", [] { td::lie(td::Lie::kOutputClaimsMore, 9); },
       false, CKR_FUNCTION_FAILED},
      {"a signature claimed past the area", [] { td::answer(Fn::Sign, 1u << 20); }, false,
       CKR_FUNCTION_FAILED},
      {"a signature one byte short",
       [this] { td::token().objects[ec_ - kFirstObject].output = td::Bytes(63, 0xE5); }, false,
       CKR_FUNCTION_FAILED},
      {"a secret one byte short",
       [this] { td::set_attribute(ec_, td::kDerivedValue, td::Bytes(31, 1)); }, true,
       CKR_FUNCTION_FAILED},
      {"a secret longer than the curve",
       [this] { td::set_attribute(ec_, td::kDerivedValue, td::Bytes(4096, 1)); }, true,
       CKR_BUFFER_TOO_SMALL},
      {"a secret's length claimed past its buffer", [] { td::lie(td::Lie::kLengthPastBuffer); },
       true, CKR_FUNCTION_FAILED},
      {"a secret's length claimed more", [] { td::answer(Fn::GetAttributeValue, 1u << 30); }, true,
       CKR_FUNCTION_FAILED},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_EQ(HeldStatus::kDone, open().status);
    // Told after the open, so the lie falls on the operation and not on the open's own reading of
    // attributes.
    c.lie();
    const Done done = c.derives ? derive() : sign(kCarol, kDoublePin, digest());
    EXPECT_TRUE(same({HeldStatus::kRefused, static_cast<int>(c.expected)}, done.outcome))
        << c.what << ": " << show(done.outcome);
    EXPECT_TRUE(done.output.empty()) << c.what;
    // Also where the secret could not be read: an object already derived has to be destroyed on
    // the failing paths too.
    EXPECT_EQ(0, td::live_derived_objects()) << c.what;
    held_session_close(opened_.handle);
    opened_.handle = 0;
  }
}

// A signature has an init step for the key's login to follow; C_DeriveKey has none, so modules
// differ on when they take that login. The test goes through both kinds, then an absent PIN and a
// wrong one.
TEST_F(HeldSessionEcTest, AnEcKeyWithALoginOfItsOwnGetsItForEachUse) {
  td::set_attribute(ec_, CKA_ALWAYS_AUTHENTICATE, {1});
  ASSERT_EQ(HeldStatus::kDone, open().status);
  std::size_t before = td::calls().size();
  ASSERT_EQ(HeldStatus::kDone, sign(kCarol, kDoublePin, digest()).outcome.status);
  EXPECT_EQ((std::vector<Fn>{Fn::SignInit, Fn::Login, Fn::Sign}), calls_since(before));
  EXPECT_EQ(CKU_CONTEXT_SPECIFIC, last(Fn::Login).args[1]);

  // A module that takes the key's login within an operation only (SoftHSM2) refuses it before
  // the agreement, which then needs none.
  before = td::calls().size();
  // The refused login is not the end of the operation: CKR_OPERATION_NOT_INITIALIZED says nothing
  // against the PIN, so the agreement is still tried and here succeeds.
  EXPECT_EQ(HeldStatus::kDone, derive().outcome.status);
  EXPECT_EQ((std::vector<Fn>{Fn::Login, Fn::DeriveKey, Fn::GetAttributeValue, Fn::DestroyObject}),
            calls_since(before));
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, last(Fn::Login).rv);

  // A module that takes it before the agreement (OpenSC) derives only after it.
  td::token().context_login_for_derive = true;
  before = td::calls().size();
  const Done done = derive();
  EXPECT_TRUE(same({HeldStatus::kDone, 0}, done.outcome)) << show(done.outcome);
  // The journal's entry at `before` is the agreement's first call.
  EXPECT_EQ(CKR_OK, td::journal()[before].rv) << "the key's login";
  EXPECT_TRUE(
      same({HeldStatus::kRefused, kArgumentRefused}, derive(kCarol, point_of(kP256), "").outcome))
      << "no PIN for the key's own login";
  before = td::calls().size();
  EXPECT_TRUE(same({HeldStatus::kPinRefused, static_cast<int>(CKR_PIN_INCORRECT)},
                   derive(kCarol, point_of(kP256), "0000").outcome));
  const std::vector<Fn> refused = calls_since(before);
  // Unlike a login that came at the wrong moment, a refused PIN stops the operation before the
  // agreement.
  EXPECT_EQ(0, std::count(refused.begin(), refused.end(), Fn::DeriveKey));
  EXPECT_EQ(HeldStatus::kDone, derive().outcome.status);
}

// A removal at each step of an EC operation: one fresh open, the key found again by its label
// and curve, the result right.
TEST_F(HeldSessionEcTest, ARemovalDuringAnEcOperationIsMetByOneFreshOpen) {
  for (const Fn fn : {Fn::SignInit, Fn::Sign, Fn::DeriveKey, Fn::GetAttributeValue}) {
    for (const CK_RV code : {CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID}) {
      SetUp();
      ASSERT_EQ(HeldStatus::kDone, open().status);
      const bool derives = fn == Fn::DeriveKey || fn == Fn::GetAttributeValue;
      // Set after the open, so a failing C_GetAttributeValue is the one that reads the secret,
      // when the derived object already exists.
      td::fail(fn, code);
      const std::size_t before = td::calls().size();
      const Done done = derives ? derive() : sign(kCarol, kDoublePin, digest());
      const std::string what = std::string(td::name(fn)) + " failed with " + std::to_string(code);
      EXPECT_TRUE(same({HeldStatus::kDone, 0}, done.outcome)) << what << ": " << show(done.outcome);
      // The secret is P-256's 32 bytes, the signature its 64.
      EXPECT_EQ(derives ? td::Bytes(32, 0x5C) : td::Bytes(64, 0xE5), done.output) << what;
      const std::vector<Fn> made = calls_since(before);
      EXPECT_EQ(1, std::count(made.begin(), made.end(), Fn::Login)) << what;
      EXPECT_EQ(0, td::live_derived_objects()) << what;
      held_session_close(opened_.handle);
      opened_.handle = 0;
      expect_module_let_go();
    }
  }
  SetUp();
  ASSERT_EQ(HeldStatus::kDone, open().status);
  td::remove_token();
  // The certificate and serial number still match, so the change shows when the key's curve is
  // compared; the signature must not be made with the replaced key.
  td::set_attribute(ec_, CKA_EC_PARAMS, kP384.params);  // the same label on another curve
  td::insert_token();
  EXPECT_TRUE(same({HeldStatus::kCardChanged, static_cast<int>(CKR_KEY_HANDLE_INVALID)},
                   sign(kCarol, kDoublePin, digest()).outcome));
  EXPECT_EQ(0, td::count(Fn::Sign));
}

}  // namespace
