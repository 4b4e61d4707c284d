// The object handles a search has returned, so that a module which returns one again (its
// search would never end) is told apart from one that goes on.
#ifndef QORV_CARD_SEEN_HANDLES_H
#define QORV_CARD_SEEN_HANDLES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/arrays.h"
#include "pkcs11/pkcs11.h"

// An open-addressing table that doubles when half full; allocation never throws.
class SeenHandles {
 public:
  // False when `handle` was seen before, or when there is no memory to remember it (`*full`).
  bool insert(CK_OBJECT_HANDLE handle, bool* full) {
    *full = false;
    if (handle == 0) {
      const bool fresh = !zero_seen_;
      zero_seen_ = true;
      return fresh;
    }
    if (2 * (used_ + 1) > capacity_ && !grow()) {
      *full = true;
      return false;
    }
    CK_OBJECT_HANDLE* slot = find(slots_.get(), capacity_, handle);
    if (*slot == handle) {
      return false;
    }
    *slot = handle;
    ++used_;
    return true;
  }

  // The slot at which the search for `handle` starts in a table of `capacity` (a power of 2)
  // slots. Every bit of the handle reaches the low bits that pick the slot (murmur3's 64-bit
  // finaliser), so handles that differ only in their high bits, such as multiples of 2^20,
  // spread over the table rather than pile up in a run that every insert walks.
  static std::size_t home_slot(CK_OBJECT_HANDLE handle, std::size_t capacity) {
    std::uint64_t mixed = handle;
    mixed ^= mixed >> 33;
    mixed *= 0xFF51AFD7ED558CCDull;
    mixed ^= mixed >> 33;
    mixed *= 0xC4CEB9FE1A85EC53ull;
    mixed ^= mixed >> 33;
    return static_cast<std::size_t>(mixed) & (capacity - 1);
  }

 private:
  // The slot that holds `handle`, or the empty one (0) where it belongs.
  static CK_OBJECT_HANDLE* find(CK_OBJECT_HANDLE* slots, std::size_t capacity,
                                CK_OBJECT_HANDLE handle) {
    std::size_t at = home_slot(handle, capacity);
    while (slots[at] != 0 && slots[at] != handle) {
      at = (at + 1) & (capacity - 1);
    }
    return &slots[at];
  }

  bool grow() {
    const std::size_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
    std::unique_ptr<CK_OBJECT_HANDLE[]> slots = new_array<CK_OBJECT_HANDLE>(capacity);
    if (!slots) {
      return false;
    }
    std::fill(slots.get(), slots.get() + capacity, CK_OBJECT_HANDLE{0});
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i] != 0) {
        *find(slots.get(), capacity, slots_[i]) = slots_[i];
      }
    }
    slots_ = std::move(slots);
    capacity_ = capacity;
    return true;
  }

  std::unique_ptr<CK_OBJECT_HANDLE[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  bool zero_seen_ = false;
};

#endif  // QORV_CARD_SEEN_HANDLES_H
