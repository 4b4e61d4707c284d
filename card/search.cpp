#include "search.h"

#include <algorithm>

#include "engine/arrays.h"

namespace {

// The slot that holds `handle`, or the empty one (0) where it belongs.
CK_OBJECT_HANDLE* find(CK_OBJECT_HANDLE* slots, std::size_t capacity, CK_OBJECT_HANDLE handle) {
  std::size_t at = static_cast<std::size_t>(handle * 0x9E3779B97F4A7C15ull) & (capacity - 1);
  while (slots[at] != 0 && slots[at] != handle) {
    at = (at + 1) & (capacity - 1);
  }
  return &slots[at];
}

}  // namespace

bool SeenHandles::insert(CK_OBJECT_HANDLE handle, bool* full) {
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

bool SeenHandles::grow() {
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

bool may_read(const char* caller, const char* what, SeenHandles& seen, CK_OBJECT_HANDLE object,
              int read) {
  if (read >= kMaxListedObjects) {
    QLOGE("%s: Error: more than %d %s, the enumeration ends here", caller, kMaxListedObjects, what);
    return false;
  }
  bool full = false;
  if (!seen.insert(object, &full)) {
    if (full) {
      QLOGE("%s: Error: no memory to follow the search, the enumeration ends here", caller);
    } else {
      QLOGE("%s: Error: the search returned object %llu again, the enumeration ends here", caller,
            static_cast<unsigned long long>(object));
    }
    return false;
  }
  return true;
}
