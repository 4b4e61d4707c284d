// The relay program on a card that scripts/pcsc-card.sh makes, against a stand-in for vpcd
// of this test's own (a listener on 127.0.0.1): the ATR, APDUs, the PIN counter on the card,
// the APDU count, and the control commands that drop, pull out, put back and slow the card.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "tests/pcsc/virtual_card/unique_fd.h"
#include "tests/pcsc/virtual_card/vpcd_link.h"

namespace virtual_card {
namespace {

using namespace std::chrono_literals;

// Starts the relay program as a child process and drives it from both sides: framed messages on
// the TCP connection it makes to FakeVpcd, and one-line commands on its control socket through
// RelayProcess. For each test the fixture makes a card in a fresh directory, starts the relay and
// powers the card on. The relay reports "ready yes" only after it has sent the ATR, so the tests
// ask for that first. It serves both sides from one loop and counts an APDU before answering it,
// so a status sent after an answer includes that APDU.
const Bytes kSelectCac = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x79, 0x01, 0x00};

// mkdtemp writes the chosen name into the array itself, so the pattern can't be a string literal.
// A failure gives an empty string, which SetUp checks before it builds paths from it.
std::string run_dir() {
  char pattern[] = "/tmp/qorv-relay-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  return made != nullptr ? made : "";
}

// vpcd's side: a listener on 127.0.0.1 that the relay connects to.
class FakeVpcd {
 public:
  // The port stays 0 in the bind, so the kernel picks a free one and getsockname reads it back.
  // Listening starts here, before the relay does, so its first connect finds a listener.
  // SOCK_CLOEXEC keeps the listener out of the relay process.
  FakeVpcd() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(0, ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, ::listen(listener_.get(), 4));
    EXPECT_EQ(0, ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length));
    port_ = ntohs(address.sin_port);
  }

  int port() const { return port_; }

  // Waits up to 10 s for the relay to connect.
  bool accept_card() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      return false;
    }
    // reset closes the connection of an earlier insertion, if there is one, and puts the new one
    // in its place.
    card_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return card_.valid();
  }

  // A control code that has no answer.
  bool tell(const Bytes& body) { return write_message(card_.get(), body); }

  // The card's answer to one message, or nothing if the card went away.
  std::optional<Bytes> ask(const Bytes& body) {
    // The write can still succeed after the relay has closed its end; the read then meets the end
    // of the stream, so both cases give nothing.
    if (!write_message(card_.get(), body)) {
      return std::nullopt;
    }
    return read_message(card_.get());
  }

 private:
  UniqueFd listener_;
  UniqueFd card_;
  int port_ = 0;
};

// The relay program, stopped at the end of the test.
class RelayProcess {
 public:
  // The child sends its stderr to relay.log in the test's directory and becomes the relay; if the
  // exec fails it leaves with 127, by _exit, so that no cleanup of the test program runs twice.
  RelayProcess(const std::string& dir, int port) : control_(dir + "/control") {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string db = dir + "/card/nssdb";
      const std::string port_text = std::to_string(port);
      const std::string log = dir + "/relay.log";
      (void)std::freopen(log.c_str(), "w", stderr);
      ::execl(QORV_VIRTUAL_CARD, QORV_VIRTUAL_CARD, "--nss-db", db.c_str(), "--cert", "qorv-card",
              "--vpcd-port", port_text.c_str(), "--control", control_.c_str(), nullptr);
      ::_exit(127);
    }
  }
  // Waiting for the process matters as much as the signal: once this returns, the relay no longer
  // uses the directory.
  ~RelayProcess() {
    if (pid_ > 0) {
      (void)::kill(pid_, SIGTERM);
      int status = 0;
      (void)::waitpid(pid_, &status, 0);
    }
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // One control command and its answer line.
  std::string send(const std::string& command) const {
    // 200 tries 50 ms apart wait about 10 s for the socket. Only the connect is tried again; a
    // command is sent once, so none takes effect twice.
    for (int attempt = 0; attempt < 200; ++attempt) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, control_.c_str(), sizeof address.sun_path - 1);
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::this_thread::sleep_for(50ms);  // not listening yet
        continue;
      }
      const std::string line = command + "\n";
      (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
      std::string reply;
      char c = 0;
      // This blocks until the relay answers. For "insert" that means until the ATR has been sent,
      // or 20 s have passed.
      while (::recv(fd.get(), &c, 1, 0) == 1 && c != '\n') {
        reply += c;
      }
      return reply;
    }
    return "no control socket";
  }

 private:
  std::string control_;
  pid_t pid_ = -1;
};

// A missing or too short response gives an empty word, which equals no expected status word and so
// fails the comparison.
Bytes status_word(const std::optional<Bytes>& response) {
  if (!response || response->size() < 2) {
    return {};
  }
  return Bytes(response->end() - 2, response->end());
}

// 9000, or 61xx: done, with xx more bytes for GET RESPONSE.
bool accepted(const std::optional<Bytes>& response) {
  const Bytes word = status_word(response);
  return word == Bytes{0x90, 0x00} || (word.size() == 2 && word[0] == 0x61);
}

// The PIN is filled up to eight bytes with FF: four digits give their four ASCII codes and then
// four FF. Characters after the eighth are left out.
Bytes verify(const std::string& pin) {
  Bytes command = {0x00, 0x20, 0x00, 0x00, 0x08};
  for (size_t i = 0; i < 8; ++i) {
    command.push_back(i < pin.size() ? static_cast<std::uint8_t>(pin[i]) : 0xFF);
  }
  return command;
}

class LiveRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = run_dir();
    ASSERT_FALSE(dir_.empty());
    const std::string make =
        std::string(QORV_CARD_SCRIPT) + " make-card " + dir_ + " > " + dir_ + "/make-card.log 2>&1";
    ASSERT_EQ(0, std::system(make.c_str())) << "see " << dir_ << "/make-card.log";
    // Reading with >> stops at white space, so a line end in the file does not become part of the
    // PIN.
    std::ifstream(dir_ + "/user-pin") >> pin_;
    relay_ = std::make_unique<RelayProcess>(dir_, vpcd_.port());
    ASSERT_TRUE(vpcd_.accept_card());
    ASSERT_TRUE(vpcd_.tell(Bytes{static_cast<std::uint8_t>(Control::kPowerOn)}));
  }
  void TearDown() override {
    // The relay must have ended before the directory goes, since its card database, log and
    // control socket are in there.
    relay_.reset();
    (void)std::system(("rm -rf " + dir_).c_str());
  }

  // Asking also makes the relay mark the card ready, which "status" shows and "insert" waits for.
  Bytes atr() {
    return vpcd_.ask(Bytes{static_cast<std::uint8_t>(Control::kSendAtr)}).value_or(Bytes{});
  }

  std::string dir_;
  std::string pin_;
  FakeVpcd vpcd_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(LiveRelay, GivesTheAtrAnswersApdusAndCountsThem) {
  const Bytes card_atr = atr();
  ASSERT_FALSE(card_atr.empty());
  EXPECT_EQ(0x3B, card_atr[0]);
  EXPECT_TRUE(accepted(vpcd_.ask(kSelectCac)));
  // Power on and the ATR request are control codes, not APDUs, so only the SELECT is counted.
  EXPECT_EQ("apdus 1 inserted yes ready yes tries 3 delay 0", relay_->send("status"));
  EXPECT_EQ("unknown command", relay_->send("explode"));
}

TEST_F(LiveRelay, TheCardsPinHasThreeTries) {
  ASSERT_FALSE(atr().empty());
  ASSERT_TRUE(accepted(vpcd_.ask(kSelectCac)));
  EXPECT_EQ((Bytes{0x90, 0x00}), status_word(vpcd_.ask(verify(pin_))));
  const std::string wrong = pin_ == "00000000" ? "11111111" : "00000000";
  EXPECT_EQ((Bytes{0x63, 0xC2}), status_word(vpcd_.ask(verify(wrong))));
  EXPECT_EQ((Bytes{0x63, 0xC1}), status_word(vpcd_.ask(verify(wrong))));
  // The third wrong PIN brings the counter from 1 to 0 and is answered 6983, not 63C0.
  EXPECT_EQ((Bytes{0x69, 0x83}), status_word(vpcd_.ask(verify(wrong))));
  EXPECT_EQ((Bytes{0x69, 0x83}), status_word(vpcd_.ask(verify(pin_))));
  // One SELECT, two right PINs and three wrong ones make six: an APDU answered without asking the
  // card counts too.
  EXPECT_EQ("apdus 6 inserted yes ready yes tries 0 delay 0", relay_->send("status"));
}

// The relay lowers the armed number before each APDU it serves: 2 to 1, then 1 to 0. The third
// APDU finds 0, so the card leaves and that APDU is not counted.
TEST_F(LiveRelay, DropsTheCardAfterNApdusAndTakesItBack) {
  ASSERT_FALSE(atr().empty());
  EXPECT_EQ("ok", relay_->send("drop-after 2"));
  EXPECT_TRUE(vpcd_.ask(kSelectCac).has_value());
  EXPECT_TRUE(vpcd_.ask(kSelectCac).has_value());
  EXPECT_FALSE(vpcd_.ask(kSelectCac).has_value()) << "the third APDU is not answered";
  EXPECT_EQ("apdus 2 inserted no ready no tries 3 delay 0", relay_->send("status"));
  // insert answers once vpcd has the card's ATR again.
  std::future<std::string> inserted =
      std::async(std::launch::async, [this] { return relay_->send("insert"); });
  // "insert" waits in a thread of its own because its answer depends on what this thread does
  // next: accept the new connection and ask for the ATR. Sent from here, it would block until the
  // relay's timeout.
  ASSERT_TRUE(vpcd_.accept_card());
  ASSERT_FALSE(atr().empty());
  EXPECT_EQ("ok", inserted.get());
  EXPECT_TRUE(accepted(vpcd_.ask(kSelectCac)));
}

TEST_F(LiveRelay, RemoveClosesTheConnectionAndDelaySlowsEveryApdu) {
  ASSERT_FALSE(atr().empty());
  EXPECT_EQ("ok", relay_->send("delay 40"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(vpcd_.ask(kSelectCac).has_value());
  // Only the lower bound is checked; a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  EXPECT_EQ("ok", relay_->send("remove"));
  EXPECT_FALSE(vpcd_.ask(kSelectCac).has_value());
  // The delay outlasts the removal, and the APDU sent after it never reached the card, so the
  // count stays at 1.
  EXPECT_EQ("apdus 1 inserted no ready no tries 3 delay 40", relay_->send("status"));
}

}  // namespace
}  // namespace virtual_card
