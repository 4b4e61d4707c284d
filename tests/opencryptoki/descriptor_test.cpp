// openCryptoki 3.8 opens its API lock file at the first C_Initialize, closes it at C_Finalize,
// and keeps the number: every later C_Initialize takes the old number for its own, and every
// later C_Finalize closes it again, whatever the process has opened under that number since.
// Here a file of the test's own holds the number, as a jar or a socket of the JVM would: the
// library's calls must go on giving their results while the module closes it, and the test
// writes how often the module did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "card/card_ops.h"

namespace {

std::string token_pin() {
  const char* hex = std::getenv("QORV_TOKEN_PIN_HEX");
  std::string pin;
  for (size_t i = 0; hex != nullptr && hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    pin.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return pin;
}

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(OpenCryptokiDescriptor, TheCallsGoOnWhileTheModuleClosesANumberItNoLongerOwns) {
  const std::string pin = token_pin();
  ASSERT_FALSE(pin.empty()) << "QORV_TOKEN_PIN_HEX: run this test through ock-token.sh";
  // The first call: the module opens its lock file, and closes it at the call's C_Finalize.
  ASSERT_EQ(qorv_pkcs11_verify_pin(pin.c_str(), pin.size()), 0);
  // The lowest free number, which the module closed last, now holds a file of ours.
  const std::string path = std::string(std::getenv("QORV_TOKEN_DIR")) + "/user-pin";
  const int ours = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int spare = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ours, 0);
  ASSERT_GE(spare, 0);
  constexpr int kCalls = 5;
  int closed = 0;
  for (int call = 0; call < kCalls; ++call) {
    EXPECT_EQ(qorv_pkcs11_verify_pin(pin.c_str(), pin.size()), 0) << "call " << call + 2;
    PKCS11_all_aliases_st* aliases = qorv_pkcs11_get_all_aliases();
    EXPECT_NE(aliases, nullptr) << "call " << call + 2;
    free_alias_list(aliases);
    if (!is_open(ours)) {
      ++closed;
      ASSERT_EQ(dup2(spare, ours), ours);  // the number is ours again, before the JVM's
    }
  }
  (void)std::printf(
      "openCryptoki closed descriptor %d, which it no longer owned, in %d of %d "
      "rounds of two calls\n",
      ours, closed, kCalls);
  RecordProperty("rounds_with_a_foreign_descriptor_closed", closed);
  close(spare);
  close(ours);
}

}  // namespace
