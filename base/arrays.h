// Arrays whose length a module or a Java caller chooses.
#ifndef QORV_BASE_ARRAYS_H
#define QORV_BASE_ARRAYS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

// A new[] array of `count` elements, or null when it cannot be had. new[] throws even in its
// nothrow form when the size passes what an array can hold (PTRDIFF_MAX bytes with GCC), so
// such a count gets null without asking.
template <typename T>
std::unique_ptr<T[]> new_array(std::uint64_t count) {
  constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(T);
  return std::unique_ptr<T[]>(count <= kMaxCount ? new (std::nothrow) T[count] : nullptr);
}

#endif  // QORV_BASE_ARRAYS_H
