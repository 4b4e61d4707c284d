#include "tests/pcsc/virtual_card/pin_tries.h"

#include <algorithm>
#include <cstdint>

namespace virtual_card {

namespace {

constexpr std::uint16_t kSuccess = 0x9000;
constexpr std::uint16_t kBlocked = 0x6983;
constexpr std::uint16_t kNotVerified = 0x6982;
constexpr std::uint8_t kVerify = 0x20;
constexpr std::uint8_t kSignOrDecrypt = 0x42;

std::uint16_t status_word(const Bytes& response) {
  if (response.size() < 2) {
    return 0;
  }
  return static_cast<std::uint16_t>(response[response.size() - 2] << 8 |
                                    response[response.size() - 1]);
}

Bytes status(std::uint16_t word) {
  return Bytes{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
}

// 63Cx: x tries left (at most 15 fit), or blocked when none is.
Bytes tries_left(int left) {
  if (left <= 0) {
    return status(kBlocked);
  }
  return status(static_cast<std::uint16_t>(0x63C0 | std::min(left, 15)));
}

// What the emulated card answers a wrong PIN with: 6985, or a status of the PIN's kind.
bool refuses_pin(std::uint16_t word) {
  return word == 0x6985 || word == 0x6982 || (word & 0xFFF0) == 0x63C0;
}

}  // namespace

bool is_verify(const Bytes& command) {
  return command.size() >= 4 && command[1] == kVerify;
}

bool is_private_key_operation(const Bytes& command) {
  return command.size() >= 4 && command[1] == kSignOrDecrypt;
}

bool carries_data(const Bytes& command) {
  return command.size() > 5 && command[4] != 0;
}

std::optional<Bytes> PinTries::answer_before(const Bytes& command) const {
  if (is_verify(command) && left_ <= 0) {
    return status(kBlocked);
  }
  if (is_private_key_operation(command) && !verified_) {
    return status(kNotVerified);
  }
  return std::nullopt;
}

Bytes PinTries::answer_after(const Bytes& command, const Bytes& response) {
  if (!is_verify(command)) {
    return response;
  }
  const std::uint16_t word = status_word(response);
  if (word == kSuccess) {
    if (carries_data(command)) {
      left_ = start_;
      verified_ = true;
    }
    return response;
  }
  if (!carries_data(command)) {
    return tries_left(left_);  // not verified: the tries left, as a card tells them
  }
  if (!refuses_pin(word)) {
    return response;
  }
  verified_ = false;
  left_ = std::max(left_ - 1, 0);
  return tries_left(left_);
}

}  // namespace virtual_card
