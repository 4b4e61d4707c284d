/*
 * Records each wrapped call of wipe_bytes with its address range, its outcome and the journal's
 * length at that moment. Tests take a position in this list from now() or after_call() and pass it
 * to first_wipe(), which judges the first overlapping wipe from there on. One mutex guards the
 * list.
 */
#include "wipe_observer.h"

#include <mutex>

#include "token_double/token_double.h"

// With --wrap=wipe_bytes the linker sends the library's calls of wipe_bytes to the first, and
// the second to the real function in jni/wipe_bytes.cpp.
extern "C" void __wrap_wipe_bytes(void* bytes, std::size_t size);
extern "C" void __real_wipe_bytes(void* bytes, std::size_t size);

namespace wipes {
namespace {

std::mutex g_mutex;
std::vector<Wipe>& kept() {
  static std::vector<Wipe> all;
  return all;
}

}  // namespace

void clear() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  kept().clear();
}

// Returns a copy, so callers can walk it without holding the lock.
std::vector<Wipe> seen() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return kept();
}

std::size_t now() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return kept().size();
}

std::size_t after_call(std::size_t index) {
  const std::vector<Wipe> all = seen();
  std::size_t from = 0;
  // A wipe made after call 4 has at least 5 calls journalled, so those with 4 or fewer are
  // skipped.
  while (from < all.size() && all[from].calls <= index) {
    ++from;
  }
  return from;
}

std::string first_wipe(std::uintptr_t begin, std::size_t size, std::size_t from) {
  const std::vector<Wipe> all = seen();
  for (std::size_t i = from; i < all.size(); ++i) {
    const Wipe& wipe = all[i];
    // Ranges are half-open: a wipe starting at 110 does not touch [100, 110).
    if (wipe.begin >= begin + size || begin >= wipe.begin + wipe.size) {
      continue;  // another range
    }
    if (wipe.begin > begin || wipe.begin + wipe.size < begin + size) {
      return "the first wipe over its " + std::to_string(size) + " bytes took only part of them";
    }
    return wipe.zeroed ? "" : "wipe_bytes left bytes that are not zero";
  }
  return "none of its " + std::to_string(size) + " bytes was wiped";
}

}  // namespace wipes

extern "C" void __wrap_wipe_bytes(void* bytes, std::size_t size) {
  __real_wipe_bytes(bytes, size);
  const auto* p = static_cast<const volatile unsigned char*>(bytes);
  bool zeroed = true;
  for (std::size_t i = 0; i < size; ++i) {
    zeroed = zeroed && p[i] == 0;
  }
  const std::size_t calls = tokendouble::journal().size();
  const std::lock_guard<std::mutex> lock(wipes::g_mutex);
  wipes::kept().push_back({reinterpret_cast<std::uintptr_t>(bytes), size, zeroed, calls});
}
