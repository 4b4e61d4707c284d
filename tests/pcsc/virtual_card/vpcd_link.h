// vpcd's protocol on its TCP connection: every message is a 2-byte big-endian length and a
// body. A body of one byte is a control code; any other body is a command APDU, answered with
// the response APDU.
#ifndef QORV_TESTS_PCSC_VIRTUAL_CARD_VPCD_LINK_H
#define QORV_TESTS_PCSC_VIRTUAL_CARD_VPCD_LINK_H

#include <cstdint>
#include <optional>
#include <vector>

namespace virtual_card {

using Bytes = std::vector<std::uint8_t>;

enum class Control : std::uint8_t { kPowerOff = 0, kPowerOn = 1, kReset = 2, kSendAtr = 4 };

// Reads one whole message; nothing when the peer closed the connection or it failed.
std::optional<Bytes> read_message(int fd);

// Writes one message; false when the connection failed or the body is over 65,535 bytes.
bool write_message(int fd, const Bytes& body);

// A one-byte body is a control code, whatever its value.
inline bool is_control(const Bytes& body) {
  return body.size() == 1;
}

}  // namespace virtual_card

#endif  // QORV_TESTS_PCSC_VIRTUAL_CARD_VPCD_LINK_H
