#include "tests/pcsc/virtual_card/vpcd_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace virtual_card {

namespace {

// vpcd writes a message's length and its body apart. Acknowledging each read at once keeps
// the second write from waiting some 40 ms for a delayed acknowledgement; the kernel clears
// the flag again by itself, so it is set after every read. A socket that is not TCP (a
// socketpair in the tests) refuses the option, which changes nothing.
void acknowledge_now(int fd) {
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

bool read_exact(int fd, std::uint8_t* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::recv(fd, out + done, length - done, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
    acknowledge_now(fd);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<Bytes> read_message(int fd) {
  std::uint8_t header[2];
  if (!read_exact(fd, header, sizeof header)) {
    return std::nullopt;
  }
  Bytes body(static_cast<std::size_t>(header[0]) << 8 | header[1]);
  if (!body.empty() && !read_exact(fd, body.data(), body.size())) {
    return std::nullopt;
  }
  return body;
}

bool write_message(int fd, const Bytes& body) {
  if (body.size() > 0xFFFF) {
    return false;
  }
  Bytes message;
  message.reserve(body.size() + 2);
  message.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  message.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
  message.insert(message.end(), body.begin(), body.end());
  // One write, so that the peer never waits between the length and the body.
  return write_all(fd, message.data(), message.size());
}

}  // namespace virtual_card
