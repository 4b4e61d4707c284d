// The CAC card that libcacard emulates from an NSS database, in its virtual reader.
#ifndef QORV_TESTS_PCSC_VIRTUAL_CARD_EMULATED_CARD_H
#define QORV_TESTS_PCSC_VIRTUAL_CARD_EMULATED_CARD_H

#include <memory>
#include <string>

#include "tests/pcsc/virtual_card/vpcd_link.h"

struct VReaderStruct;

namespace virtual_card {

class EmulatedCard {
 public:
  // The card whose certificate (and its key) the NSS database holds under `nickname`; null,
  // after a message on standard error, when libcacard cannot make it.
  static std::unique_ptr<EmulatedCard> open(const std::string& nss_db, const std::string& nickname);
  ~EmulatedCard();
  EmulatedCard(const EmulatedCard&) = delete;
  EmulatedCard& operator=(const EmulatedCard&) = delete;

  // Powers the card up (a fresh start of its applets) and keeps its ATR.
  bool power_on();
  void power_off();
  const Bytes& atr() const { return atr_; }
  // The response APDU to a command APDU; a status word of its own when the card gives none.
  Bytes transmit(const Bytes& command);
  // Takes the card out of its reader and puts it back, as a card that loses its power.
  void remove();
  void insert();

 private:
  explicit EmulatedCard(VReaderStruct* reader) : reader_(reader) {}
  VReaderStruct* reader_;
  Bytes atr_;
};

}  // namespace virtual_card

#endif  // QORV_TESTS_PCSC_VIRTUAL_CARD_EMULATED_CARD_H
