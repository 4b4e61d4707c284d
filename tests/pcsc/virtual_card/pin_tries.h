// The PIN retry counter that the emulated card lacks: libcacard answers a wrong PIN with 6985
// and never blocks. The relay keeps the counter itself and answers as ISO 7816-4 has a card
// do: 63Cx with x tries left after a wrong PIN, 6983 once the PIN is blocked (and from then on
// without asking the card), and a right PIN sets the counter back to its start.
//
// It keeps the card's security state too. libcacard's card stays ready to sign after a wrong
// PIN (from another program sharing the card, say) and then answers its private-key command
// with success and no signature; a card forgets a verified PIN on a wrong one and on a reset,
// and refuses the private-key operation (6982) until the PIN is verified again.
#ifndef QORV_TESTS_PCSC_VIRTUAL_CARD_PIN_TRIES_H
#define QORV_TESTS_PCSC_VIRTUAL_CARD_PIN_TRIES_H

#include <optional>

#include "tests/pcsc/virtual_card/vpcd_link.h"

namespace virtual_card {

class PinTries {
 public:
  explicit PinTries(int tries) : start_(tries), left_(tries) {}

  // The answer to give in place of the card's, before the card sees the command: a VERIFY
  // while the PIN is blocked, and a private-key operation while the PIN is not verified.
  std::optional<Bytes> answer_before(const Bytes& command) const;

  // The card's response to a command, as the card with a counter gives it.
  Bytes answer_after(const Bytes& command, const Bytes& response);

  int left() const { return left_; }
  bool verified() const { return verified_; }

  // The card lost its power or was reset: the PIN must be verified again.
  void forget_verification() { verified_ = false; }

  // The counter back to its start, blocked or not, as a card's unblocking with its PUK does;
  // the PIN must be verified again.
  void unblock() {
    left_ = start_;
    verified_ = false;
  }

 private:
  int start_;
  int left_;
  bool verified_ = false;
};

// Whether a command APDU is a VERIFY (INS 20), and whether it carries a PIN (a VERIFY without
// data asks for the PIN's state); whether it is the CAC private-key operation (INS 42).
bool is_verify(const Bytes& command);
bool is_private_key_operation(const Bytes& command);
bool carries_data(const Bytes& command);

}  // namespace virtual_card

#endif  // QORV_TESTS_PCSC_VIRTUAL_CARD_PIN_TRIES_H
