// The relay's parts that need no card: vpcd's framing and the PIN retry counter.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/pcsc/virtual_card/pin_tries.h"
#include "tests/pcsc/virtual_card/unique_fd.h"
#include "tests/pcsc/virtual_card/vpcd_link.h"

namespace virtual_card {
namespace {

// Checks the message framing over a socketpair, one end for the relay and one for vpcd, and the
// PIN counter with scripted card answers, so neither a card nor vpcd has to run. The counter tests
// go through exchange, which asks answer_before first and uses the card's answer only if that
// gives nothing, the same order as in the relay. Each test has its own counter, but the commands
// within a test build on one another, so their order matters.
const Bytes kVerifyPin = {0x00, 0x20, 0x00, 0x00, 0x08, '1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kVerifyState = {0x00, 0x20, 0x00, 0x00};
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
const Bytes kOk = {0x90, 0x00};
const Bytes kWrong = {0x69, 0x85};  // what libcacard answers a wrong PIN with
const Bytes kNotVerified = {0x69, 0x82};

struct Link {
  UniqueFd ours;
  UniqueFd theirs;
};

// If socketpair fails, both ends hold -1 and the calls on them fail in turn.
Link socket_pair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(VpcdLink, MessagesCarryABigEndianLengthAndTheirBody) {
  Link link = socket_pair();
  // 300 is 0x012C, so the header must be 01 2C. A length above 255 is needed to tell the byte
  // order and to fill both bytes.
  Bytes long_body(300, 0xAB);
  ASSERT_TRUE(write_message(link.ours.get(), long_body));
  std::uint8_t header[2] = {};
  ASSERT_EQ(2, ::recv(link.theirs.get(), header, 2, MSG_WAITALL));
  EXPECT_EQ(0x01, header[0]);
  EXPECT_EQ(0x2C, header[1]);
  Bytes body(300);
  ASSERT_EQ(300, ::recv(link.theirs.get(), body.data(), body.size(), MSG_WAITALL));
  EXPECT_EQ(long_body, body);
  // 0x10000 is one more than two length bytes can hold, so it is refused before anything is sent.
  EXPECT_FALSE(write_message(link.ours.get(), Bytes(0x10000)));
}

TEST(VpcdLink, ReadsAMessageWrittenInPiecesAndTellsControlCodes) {
  Link link = socket_pair();
  // vpcd writes the length and the body apart.
  const std::uint8_t pieces[][2] = {{0x00, 0x01}, {0x04, 0x00}};
  ASSERT_EQ(2, ::send(link.theirs.get(), pieces[0], 2, 0));
  // Only the 04 goes out; the second byte of this row is just filling. The reader gets length 1,
  // then must wait for the body in another read.
  ASSERT_EQ(1, ::send(link.theirs.get(), pieces[1], 1, 0));
  std::optional<Bytes> message = read_message(link.ours.get());
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(Bytes{0x04}, *message);
  EXPECT_TRUE(is_control(*message));
  EXPECT_FALSE(is_control(kSelect));
}

TEST(VpcdLink, AClosedOrCutConnectionGivesNoMessage) {
  Link link = socket_pair();
  // The length promises five bytes but two follow. The first read fails inside the body, the
  // second at once on the header, since the stream has ended.
  const std::uint8_t cut[] = {0x00, 0x05, 0x00, 0xA4};
  ASSERT_EQ(4, ::send(link.theirs.get(), cut, sizeof cut, 0));
  link.theirs.reset();
  EXPECT_FALSE(read_message(link.ours.get()).has_value());
  EXPECT_FALSE(read_message(link.ours.get()).has_value());
}

// One command through the counter: its answer without the card, or the card's, rewritten.
Bytes exchange(PinTries* tries, const Bytes& command, const Bytes& card_answer) {
  const std::optional<Bytes> early = tries->answer_before(command);
  return early ? *early : tries->answer_after(command, card_answer);
}

// The card_answer of a step is what the card would say if asked. Where the counter answers by
// itself it goes unused, so a 9000 there shows that the card's word does not count.
struct Step {
  Bytes command;
  Bytes card_answer;
  Bytes expected;
  int left_after;
};

TEST(PinTries, CountsDownBlocksResetsOnTheRightPinAndUnblocks) {
  const Bytes left2 = {0x63, 0xC2};
  const Bytes left1 = {0x63, 0xC1};
  const Bytes left3 = {0x63, 0xC3};
  const Bytes blocked = {0x69, 0x83};
  // All steps share one counter, which goes 3, 2, 3, 2, 1, 0; moving a step changes what the later
  // ones must expect. Asking for the state never changes the number.
  const std::vector<Step> steps = {
      {kVerifyState, kNotVerified, left3, 3},  // the state: tries left
      {kVerifyPin, kWrong, left2, 2},
      {kSelect, kOk, kOk, 2},     // other commands pass untouched
      {kVerifyPin, kOk, kOk, 3},  // the right PIN: back to three
      {kVerifyPin, kWrong, left2, 2},
      {kVerifyPin, kWrong, left1, 1},
      {kVerifyState, kNotVerified, left1, 1},
      {kVerifyPin, kWrong, blocked, 0},
      {kVerifyPin, kOk, blocked, 0},  // blocked: the card is not asked, the right PIN refused
      {kVerifyState, kOk, blocked, 0},
      {kSelect, kOk, kOk, 0},
  };
  PinTries tries(3);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].expected, exchange(&tries, steps[i].command, steps[i].card_answer))
        << "step " << i;
    EXPECT_EQ(steps[i].left_after, tries.left()) << "step " << i;
  }
  tries.unblock();  // a blocked PIN, unblocked: three tries, and the right PIN passes again
  EXPECT_EQ(3, tries.left());
  EXPECT_EQ((Bytes{0x63, 0xC3}), exchange(&tries, kVerifyState, kNotVerified));
  EXPECT_EQ(kOk, exchange(&tries, kVerifyPin, kOk));
  EXPECT_TRUE(tries.verified());
}

// The card's scripted answer to the signing command is 9000 throughout, so each 6982 comes from
// the counter and not from the card.
TEST(PinTries, ThePrivateKeyOperationNeedsAVerifiedPin) {
  const Bytes sign = {0x00, 0x42, 0x00, 0x00, 0x02, 0x01, 0x02};
  const Bytes not_verified = {0x69, 0x82};
  PinTries tries(3);
  EXPECT_EQ(not_verified, exchange(&tries, sign, kOk)) << "before any VERIFY";
  EXPECT_EQ(kOk, exchange(&tries, kVerifyPin, kOk));
  EXPECT_EQ(kOk, exchange(&tries, sign, kOk));
  // A VERIFY without data that the card answers with 9000 leaves the verification in place.
  EXPECT_EQ(kOk, exchange(&tries, kVerifyState, kOk));
  EXPECT_TRUE(tries.verified());
  EXPECT_EQ((Bytes{0x63, 0xC2}), exchange(&tries, kVerifyPin, kWrong));
  EXPECT_EQ(not_verified, exchange(&tries, sign, kOk)) << "a wrong PIN ends the verification";
  EXPECT_EQ(kOk, exchange(&tries, kVerifyPin, kOk));
  tries.forget_verification();
  EXPECT_EQ(not_verified, exchange(&tries, sign, kOk)) << "after a reset";
}

TEST(PinTries, OtherRefusalsPassAndAVerifiedStateStaysVerified) {
  PinTries tries(3);
  const Bytes wrong_length = {0x67, 0x00};
  // 6700 complains about the command's form, not about the PIN, so it costs no try.
  EXPECT_EQ(wrong_length, exchange(&tries, kVerifyPin, wrong_length));
  EXPECT_EQ(3, tries.left());
  EXPECT_EQ(kOk, exchange(&tries, kVerifyState, kOk));
  EXPECT_EQ(3, tries.left());
  // A card that answers 63Cx itself is also taken to mean a wrong PIN, but its number is replaced:
  // the card says 0 left, the counter 2.
  EXPECT_EQ((Bytes{0x63, 0xC2}), exchange(&tries, kVerifyPin, Bytes{0x63, 0xC0}));
}

TEST(PinTries, TellsVerifyCommandsAndWhetherTheyHoldAPin) {
  EXPECT_TRUE(is_verify(kVerifyPin));
  EXPECT_TRUE(is_verify(kVerifyState));
  EXPECT_FALSE(is_verify(kSelect));
  // Two bytes are too short for a command header, even with INS 20 in place.
  EXPECT_FALSE(is_verify(Bytes{0x00, 0x20}));
  EXPECT_TRUE(carries_data(kVerifyPin));
  EXPECT_FALSE(carries_data(kVerifyState));
  // A fifth byte of 00 announces no data, so this does not count as carrying a PIN.
  EXPECT_FALSE(carries_data(Bytes{0x00, 0x20, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace virtual_card
