// qorv_virtual_card: plays the card in vpcd's virtual reader. It connects to vpcd on
// 127.0.0.1, answers vpcd's control codes and command APDUs with libcacard's emulated CAC
// card, keeps the PIN retry counter that card lacks, counts the command APDUs, and takes
// commands on a Unix socket of its own that make the card slow, pull it out or put it back:
//
//   qorv_virtual_card --nss-db DIR --cert NICKNAME --vpcd-port PORT --control SOCKET
//                    [--pin-tries N]
//   qorv_virtual_card --send SOCKET COMMAND...   sends one command, prints the answer
//
// Commands (one line each, one answer line each):
//   status            "apdus N inserted yes|no ready yes|no tries T delay MS"
//   remove            the card leaves the reader (the connection to vpcd closes)
//   insert            the card is put back; answers once vpcd has powered it up (or "timeout")
//   drop-after N|off  after N more command APDUs the card leaves the reader, the next one
//                     unanswered; "off" disarms it
//   delay MS          every command APDU is answered MS milliseconds late
//   unblock           the PIN counter back to its start, as unblocking the PIN does
// The card keeps its PIN counter when it leaves the reader, as a real card does. Nothing of an
// APDU's content (a VERIFY holds the PIN) is ever written out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/pcsc/virtual_card/emulated_card.h"
#include "tests/pcsc/virtual_card/pin_tries.h"
#include "tests/pcsc/virtual_card/unique_fd.h"
#include "tests/pcsc/virtual_card/vpcd_link.h"

namespace virtual_card {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReconnectPause = std::chrono::milliseconds(50);
constexpr auto kInsertWait = std::chrono::seconds(20);
constexpr int kPollMs = 50;

volatile std::sig_atomic_t g_stop = 0;

void on_stop_signal(int /*signal*/) {
  g_stop = 1;
}

void note(const std::string& text) {
  (void)std::fprintf(stderr, "virtual card: %s\n", text.c_str());
  (void)std::fflush(stderr);
}

struct Options {
  std::string nss_db;
  std::string cert;
  std::string control;
  int vpcd_port = 0;
  int pin_tries = 3;
};

bool parse_number(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) {
    return false;
  }
  *value = parsed;
  return true;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  long number = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--nss-db") {
      o.nss_db = value;
    } else if (name == "--cert") {
      o.cert = value;
    } else if (name == "--control") {
      o.control = value;
    } else if (name == "--vpcd-port" && parse_number(value, 1, 65535, &number)) {
      o.vpcd_port = static_cast<int>(number);
    } else if (name == "--pin-tries" && parse_number(value, 1, 15, &number)) {
      o.pin_tries = static_cast<int>(number);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || o.nss_db.empty() || o.cert.empty() || o.control.empty() ||
      o.vpcd_port == 0) {
    return std::nullopt;
  }
  return o;
}

bool unix_address(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The control socket, for its owner alone.
UniqueFd listen_control(const std::string& path) {
  sockaddr_un address{};
  if (!unix_address(path, &address)) {
    return UniqueFd();
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  (void)::unlink(path.c_str());
  const mode_t old_mask = ::umask(077);
  const bool bound =
      fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  (void)::umask(old_mask);
  if (!bound || ::listen(fd.get(), 8) != 0) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd connect_vpcd(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

// One line from a control client, without its line end; it has a second to send it.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (line.size() < 256 && ::poll(&p, 1, 1000) == 1 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') {
    line += c;
  }
  return line;
}

void answer(int fd, const std::string& text) {
  const std::string line = text + "\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// One line per APDU: its header and length, the response's length and status word; never a
// data byte.
void trace(const Bytes& command, const Bytes& response) {
  char line[96];
  (void)std::snprintf(line, sizeof line, "apdu %02x %02x %02x %02x len %zu -> len %zu sw %02x%02x",
                      command[0], command[1], command[2], command[3], command.size(),
                      response.size(), response[response.size() - 2],
                      response[response.size() - 1]);
  note(line);
}

class Relay {
 public:
  Relay(const Options& options, std::unique_ptr<EmulatedCard> card, UniqueFd control)
      : options_(options),
        card_(std::move(card)),
        control_(std::move(control)),
        tries_(options.pin_tries) {}

  void run() {
    while (g_stop == 0) {
      connect_if_inserted();
      std::vector<pollfd> fds{{control_.get(), POLLIN, 0}};
      if (vpcd_.valid()) {
        fds.push_back({vpcd_.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), kPollMs) > 0) {
        if ((fds[0].revents & POLLIN) != 0) {
          take_control_client();
        }
        if (fds.size() > 1 && fds[1].revents != 0) {
          serve_vpcd();
        }
      }
      answer_waiters();
    }
  }

 private:
  struct Waiter {
    UniqueFd fd;
    Clock::time_point deadline;
  };

  void connect_if_inserted() {
    if (!inserted_ || vpcd_.valid() || Clock::now() < next_connect_) {
      return;
    }
    vpcd_ = connect_vpcd(options_.vpcd_port);
    if (vpcd_.valid()) {
      note("connected to vpcd");
    } else {
      next_connect_ = Clock::now() + kReconnectPause;
    }
  }

  void lose_vpcd(const std::string& why) {
    if (vpcd_.valid() && !why.empty()) {
      note(why);
    }
    vpcd_.reset();
    ready_ = false;
    card_->power_off();
    tries_.forget_verification();
  }

  void take_out(const std::string& why) {
    lose_vpcd("");
    tries_.forget_verification();
    if (inserted_) {
      card_->remove();
      inserted_ = false;
      note("the card left the reader: " + why);
    }
  }

  void serve_vpcd() {
    const std::optional<Bytes> message = read_message(vpcd_.get());
    if (!message) {
      lose_vpcd("vpcd closed the connection");
      return;
    }
    if (is_control(*message)) {
      serve_control_code(static_cast<Control>((*message)[0]));
    } else if (!message->empty()) {
      serve_command(*message);
    }
  }

  void serve_control_code(Control code) {
    switch (code) {
      case Control::kPowerOff:
        note("power off");
        card_->power_off();
        tries_.forget_verification();
        return;
      case Control::kPowerOn:
      case Control::kReset:
        note(code == Control::kReset ? "reset" : "power on");
        (void)card_->power_on();
        tries_.forget_verification();
        return;
      case Control::kSendAtr:
        if (card_->atr().empty()) {
          (void)card_->power_on();
        }
        if (!write_message(vpcd_.get(), card_->atr())) {
          lose_vpcd("vpcd's connection failed");
          return;
        }
        ready_ = true;
        return;
    }
    note("unknown control code from vpcd");
  }

  void serve_command(const Bytes& command) {
    if (drop_after_ && *drop_after_ == 0) {
      drop_after_.reset();
      take_out("dropped after " + std::to_string(dropped_at_) + " APDUs, as asked");
      return;
    }
    if (drop_after_) {
      --*drop_after_;
    }
    if (delay_ms_ > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    }
    const std::optional<Bytes> early = tries_.answer_before(command);
    const Bytes response = early ? *early : tries_.answer_after(command, card_->transmit(command));
    ++apdus_;
    if (std::getenv("QORV_CARD_TRACE") != nullptr) {
      trace(command, response);
    }
    if (!write_message(vpcd_.get(), response)) {
      lose_vpcd("vpcd's connection failed");
    }
  }

  void take_control_client() {
    UniqueFd client(::accept4(control_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      return;
    }
    std::istringstream words(read_line(client.get()));
    std::string command;
    std::string argument;
    words >> command >> argument;
    if (command == "insert") {
      insert();
      waiters_.push_back({std::move(client), Clock::now() + kInsertWait});
      return;
    }
    answer(client.get(), run_command(command, argument));
  }

  std::string run_command(const std::string& command, const std::string& argument) {
    long number = 0;
    if (command == "status") {
      std::ostringstream text;
      text << "apdus " << apdus_ << " inserted " << (inserted_ ? "yes" : "no") << " ready "
           << (ready_ ? "yes" : "no") << " tries " << tries_.left() << " delay " << delay_ms_;
      return text.str();
    }
    if (command == "remove") {
      take_out("removed, as asked");
      return "ok";
    }
    if (command == "drop-after" && argument == "off") {
      drop_after_.reset();
      return "ok";
    }
    if (command == "drop-after" && parse_number(argument.c_str(), 0, 1000000, &number)) {
      drop_after_ = number;
      dropped_at_ = number;
      return "ok";
    }
    if (command == "unblock") {
      tries_.unblock();
      note("the PIN is unblocked, as asked");
      return "ok";
    }
    if (command == "delay" && parse_number(argument.c_str(), 0, 10000, &number)) {
      delay_ms_ = static_cast<int>(number);
      return "ok";
    }
    return "unknown command";
  }

  void insert() {
    if (!inserted_) {
      card_->insert();
      inserted_ = true;
      next_connect_ = Clock::now();
      note("the card is back in the reader");
    }
  }

  void answer_waiters() {
    const auto now = Clock::now();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (ready_ || now >= it->deadline) {
        answer(it->fd.get(), ready_ ? "ok" : "timeout");
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const Options& options_;
  std::unique_ptr<EmulatedCard> card_;
  UniqueFd control_;
  UniqueFd vpcd_;
  PinTries tries_;
  std::vector<Waiter> waiters_;
  Clock::time_point next_connect_ = Clock::now();
  bool inserted_ = true;
  bool ready_ = false;  // vpcd has the ATR of the card now in the reader
  long apdus_ = 0;
  std::optional<long> drop_after_;
  long dropped_at_ = 0;
  int delay_ms_ = 0;
};

int send_command(const std::string& path, int count, char** words) {
  sockaddr_un address{};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!unix_address(path, &address) || !fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    (void)std::fprintf(stderr, "virtual card: no relay answers on %s\n", path.c_str());
    return 1;
  }
  std::string line;
  for (int i = 0; i < count; ++i) {
    line += (i == 0 ? "" : " ") + std::string(words[i]);
  }
  answer(fd.get(), line);
  std::string reply;
  char c = 0;
  while (::recv(fd.get(), &c, 1, 0) == 1 && c != '\n') {
    reply += c;
  }
  (void)std::printf("%s\n", reply.c_str());
  return reply.empty() || reply == "unknown command" || reply == "timeout" ? 1 : 0;
}

int serve(const Options& options) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  (void)sigaction(SIGTERM, &action, nullptr);
  (void)sigaction(SIGINT, &action, nullptr);
  std::unique_ptr<EmulatedCard> card = EmulatedCard::open(options.nss_db, options.cert);
  if (card == nullptr) {
    return 1;
  }
  UniqueFd control = listen_control(options.control);
  if (!control.valid()) {
    note("cannot listen on the control socket " + options.control);
    return 1;
  }
  Relay(options, std::move(card), std::move(control)).run();
  (void)::unlink(options.control.c_str());
  note("stopped");
  return 0;
}

}  // namespace

}  // namespace virtual_card

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--send") == 0) {
    return virtual_card::send_command(argv[2], argc - 3, argv + 3);
  }
  const std::optional<virtual_card::Options> options = virtual_card::parse_options(argc, argv);
  if (!options) {
    (void)std::fprintf(stderr,
                       "usage: qorv_virtual_card --nss-db DIR --cert NICKNAME --vpcd-port PORT "
                       "--control SOCKET [--pin-tries N]\n"
                       "       qorv_virtual_card --send SOCKET COMMAND...\n");
    return 2;
  }
  return virtual_card::serve(*options);
}
