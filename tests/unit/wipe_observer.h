// What wipe_bytes did in the unit tests. They are linked with --wrap for its symbol, so every
// call that the library's code makes goes through the observer: it wipes through the real
// function, then reads the range while it still belongs to the caller, and records it with
// whether it was really all zero afterwards. A test compares addresses only (what the token
// double or the fake JNI environment saw against what was wiped) and never reads memory that
// the library has let go.
//
// Freed memory is soon handed out again at the same address, so a wipe counts for a buffer
// only if it is the first to touch the buffer's range after the buffer was seen in use: a
// later buffer at the same address cannot stand in for a wipe that was left out.
#ifndef QORV_TESTS_UNIT_WIPE_OBSERVER_H
#define QORV_TESTS_UNIT_WIPE_OBSERVER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wipes {

struct Wipe {
  std::uintptr_t begin;
  std::size_t size;
  bool zeroed;        // every byte of the range was 0 when wipe_bytes returned
  std::size_t calls;  // how many module calls the token double had journalled by then
};

// Forgets the wipes seen so far.
void clear();
std::vector<Wipe> seen();
// The number of wipes seen so far: a point in time for first_wipe().
std::size_t now();
// The point in time just after the journal's call at `index`.
std::size_t after_call(std::size_t index);

// Empty when the first wipe from `from` on that touches [begin, begin + size) covered it whole
// and left it zero; otherwise what went wrong.
std::string first_wipe(std::uintptr_t begin, std::size_t size, std::size_t from);
inline std::string first_wipe(const void* begin, std::size_t size, std::size_t from) {
  return first_wipe(reinterpret_cast<std::uintptr_t>(begin), size, from);
}

}  // namespace wipes

#endif  // QORV_TESTS_UNIT_WIPE_OBSERVER_H
