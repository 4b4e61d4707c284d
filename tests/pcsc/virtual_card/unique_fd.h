// A file descriptor that closes itself.
#ifndef QORV_TESTS_PCSC_VIRTUAL_CARD_UNIQUE_FD_H
#define QORV_TESTS_PCSC_VIRTUAL_CARD_UNIQUE_FD_H

#include <unistd.h>

#include <utility>

namespace virtual_card {

// Owns one file descriptor, with -1 standing for none. A move hands the number over and leaves -1
// behind, so one owner closes it, and a negative number is never closed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Passing the number already held would close it and still keep it.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      (void)::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace virtual_card

#endif  // QORV_TESTS_PCSC_VIRTUAL_CARD_UNIQUE_FD_H
