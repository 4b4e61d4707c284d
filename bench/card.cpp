#include "card.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "module.h"
#include "operations.h"
#include "tokens.h"

namespace bench {

namespace {

// The command APDUs the card has answered so far, from its relay's status line; -1 when the
// relay does not answer.
long card_apdus_so_far(const std::string& dir) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir + "/control";
  // The path must fit together with its NUL: with Linux's 108-byte sun_path, 107 characters pass
  // and 108 are refused.
  if (path.size() >= sizeof address.sun_path) {
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  std::string reply;
  // MSG_NOSIGNAL turns a bridge that has hung up into a failed send; otherwise SIGPIPE would by
  // default end the process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, "status\n", 7, MSG_NOSIGNAL) == 7) {
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
      reply += c;
    }
  }
  (void)::close(fd);
  std::istringstream words(reply);
  std::string word;
  long apdus = -1;
  words >> word >> apdus;
  return word == "apdus" ? apdus : -1;
}

// The card's one key, as objects.tsv lists it.
bool card_token(const std::string& dir, Token* token) {
  std::ifstream list(dir + "/objects.tsv");
  std::string kind;
  TokenKey key;
  std::string bits;
  if (!std::getline(list, kind, '\t') || !std::getline(list, key.label, '\t') ||
      !std::getline(list, bits, '\t') || !std::getline(list, key.cert_file, '\t')) {
    return false;
  }
  key.bits = std::atoi(bits.c_str());
  *token = Token{0, dir, {key}, 1};
  return kind == "rsa" && key.bits == 2048;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.rv == b.rv && a.bytes == b.bytes && a.labels == b.labels;
}

}  // namespace

int card_apdus(const std::string& dir, const std::string& tsv) {
  Token token;
  std::string pin;
  if (!card_token(dir, &token) || !std::getline(std::ifstream(dir + "/user-pin"), pin) ||
      module() == nullptr) {
    (void)std::fprintf(stderr, "qorv_bench: no card in %s\n", dir.c_str());
    return 1;
  }
  std::ofstream out(tsv);
  out << "case\tlibrary_apdus\tdirect_apdus\n";
  int failures = 0;
  for (const Case& c : all_cases()) {
    Inputs in;
    if (!make_inputs(c, token, &in)) {
      continue;  // the 4096-bit cases: the card holds a 2048-bit key
    }
    in.pin = pin;
    Outcome library_out;
    Outcome direct_out;
    run_library(c.op, in, &library_out);  // warm-up
    // The total is read right around each run, so anything else using the card meanwhile would
    // distort the counts. Readings of 100, 112 and 125 give 12 APDUs for the library and 13 for
    // the direct side.
    const long start = card_apdus_so_far(dir);
    run_library(c.op, in, &library_out);
    const long middle = card_apdus_so_far(dir);
    run_direct(*module(), c.op, in, &direct_out);
    const long end = card_apdus_so_far(dir);
    // The card's token label is its own; the other results are judged as on SoftHSM2.
    const std::string wrong = c.op == Op::kTokenInfo ? "" : judge(c, token, in, library_out);
    const bool right = start >= 0 && wrong.empty() && same(library_out, direct_out);
    failures += right ? 0 : 1;
    out << c.name() << '\t' << middle - start << '\t' << end - middle << '\n';
    (void)std::printf("%-20s library %4ld APDUs, direct %4ld%s%s\n", c.name().c_str(),
                      middle - start, end - middle, right ? "" : "  WRONG: ", wrong.c_str());
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace bench
