// The PIN retry counter that the emulated card lacks: libcacard answers a wrong PIN with 6985
// and never blocks. The bridge keeps the counter itself and answers as ISO 7816-4 has a card
// do: 63Cx with x tries left after a wrong PIN, 6983 once the PIN is blocked (and from then on
// without asking the card), and a right PIN sets the counter back to its start.
#ifndef QORV_TESTS_PCSC_BRIDGE_PIN_TRIES_H
#define QORV_TESTS_PCSC_BRIDGE_PIN_TRIES_H

#include <optional>

#include "tests/pcsc/bridge/vpcd_link.h"

namespace bridge {

class PinTries {
 public:
  explicit PinTries(int tries) : start_(tries), left_(tries) {}

  // The answer to give in place of the card's, before the card sees the command: only a
  // VERIFY while the PIN is blocked has one.
  std::optional<Bytes> answer_before(const Bytes& command) const;

  // The card's response to a command, as the card with a counter gives it.
  Bytes answer_after(const Bytes& command, const Bytes& response);

  int left() const { return left_; }

 private:
  int start_;
  int left_;
};

// Whether a command APDU is a VERIFY (INS 20), and whether it carries a PIN (a VERIFY without
// data asks for the PIN's state).
bool is_verify(const Bytes& command);
bool carries_data(const Bytes& command);

}  // namespace bridge

#endif  // QORV_TESTS_PCSC_BRIDGE_PIN_TRIES_H
