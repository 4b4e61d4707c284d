#include "tests/pcsc/virtual_card/emulated_card.h"

#include <libcacard.h>

#include <cstdio>

namespace virtual_card {

namespace {

constexpr char kReaderName[] = "qorv-card";

// libcacard reads its options as one text in which blanks, commas and parentheses separate
// the fields; a path or nickname holding one of them (or a quote) cannot be passed.
bool fits_options(const std::string& text) {
  return !text.empty() && text.find_first_of(" \t\n,()\"") == std::string::npos;
}

// Drops the events libcacard queued (reader and card insertions and removals): the relay
// follows the card through its own calls.
void drop_events() {
  while (VEvent* event = vevent_get_next_vevent()) {
    vevent_delete(event);
  }
}

}  // namespace

std::unique_ptr<EmulatedCard> EmulatedCard::open(const std::string& nss_db,
                                                 const std::string& nickname) {
  if (!fits_options(nss_db) || !fits_options(nickname)) {
    (void)std::fprintf(stderr,
                       "virtual card: the NSS database path and the nickname must not "
                       "hold blanks, commas, parentheses or quotes\n");
    return nullptr;
  }
  const std::string args =
      "db=\"sql:" + nss_db + "\" use_hw=no soft=(," + kReaderName + ",CAC,," + nickname + ")";
  VCardEmulOptions* options = vcard_emul_options(args.c_str());
  if (options == nullptr || vcard_emul_init(options) != VCARD_EMUL_OK) {
    (void)std::fprintf(stderr, "virtual card: libcacard cannot open the card in %s\n",
                       nss_db.c_str());
    return nullptr;
  }
  VReader* reader = vreader_get_reader_by_name(kReaderName);
  drop_events();
  if (reader == nullptr || vreader_card_is_present(reader) != VREADER_OK) {
    (void)std::fprintf(stderr, "virtual card: libcacard made no card from %s\n", nickname.c_str());
    if (reader != nullptr) {
      vreader_free(reader);
    }
    (void)vcard_emul_finalize();
    return nullptr;
  }
  return std::unique_ptr<EmulatedCard>(new EmulatedCard(reader));
}

EmulatedCard::~EmulatedCard() {
  vreader_free(reader_);
  (void)vcard_emul_finalize();
  drop_events();
}

bool EmulatedCard::power_on() {
  unsigned char atr[64];
  int length = sizeof atr;
  if (vreader_power_on(reader_, atr, &length) != VREADER_OK || length <= 0 ||
      length > static_cast<int>(sizeof atr)) {
    atr_.clear();
    return false;
  }
  atr_.assign(atr, atr + length);
  return true;
}

void EmulatedCard::power_off() {
  (void)vreader_power_off(reader_);
}

Bytes EmulatedCard::transmit(const Bytes& command) {
  // The largest response an extended-length APDU can have: 65,536 bytes and the status word.
  Bytes response(65538);
  int length = static_cast<int>(response.size());
  Bytes in(command);
  if (vreader_xfr_bytes(reader_, in.data(), static_cast<int>(in.size()), response.data(),
                        &length) != VREADER_OK ||
      length < 2 || length > static_cast<int>(response.size())) {
    return Bytes{0x6F, 0x00};  // no precise diagnosis
  }
  response.resize(static_cast<std::size_t>(length));
  return response;
}

void EmulatedCard::remove() {
  (void)vcard_emul_force_card_remove(reader_);
  drop_events();
  atr_.clear();
}

void EmulatedCard::insert() {
  (void)vcard_emul_force_card_insert(reader_);
  drop_events();
}

}  // namespace virtual_card
