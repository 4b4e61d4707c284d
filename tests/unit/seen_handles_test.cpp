#include "card/seen_handles.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// Inserts each handle in order; true for each one the set took as new.
std::vector<bool> insert_all(SeenHandles& seen, const std::vector<CK_OBJECT_HANDLE>& handles) {
  std::vector<bool> fresh;
  for (const CK_OBJECT_HANDLE handle : handles) {
    bool full = true;
    fresh.push_back(seen.insert(handle, &full));
    EXPECT_FALSE(full) << handle;
  }
  return fresh;
}

TEST(SeenHandles, TellsEachHandleOnceIncludingZeroAndAllOnes) {
  SeenHandles seen;
  EXPECT_EQ(insert_all(seen, {7, 0, ~CK_ULONG{0}, 7, 0, 8, ~CK_ULONG{0}, 8}),
            std::vector<bool>({true, true, true, false, false, true, false, false}));
}

// Handles that share their low bits, their high bits, or neither, well past the table's first
// sizes: every one is new once and known after, through every growth of the table.
TEST(SeenHandles, KeepsEveryHandleThroughItsGrowth) {
  const struct {
    const char* what;
    CK_OBJECT_HANDLE first;
    CK_OBJECT_HANDLE step;
  } kinds[] = {
      {"consecutive", 0x200, 1},
      {"multiples of 2^20", CK_ULONG{1} << 20, CK_ULONG{1} << 20},
      {"multiples of 2^32", CK_ULONG{1} << 32, CK_ULONG{1} << 32},
      {"odd and spread", 0x9E37, 0x10001},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    std::vector<CK_OBJECT_HANDLE> handles;
    for (CK_OBJECT_HANDLE i = 0; i < 5000; ++i) {
      handles.push_back(kind.first + i * kind.step);
    }
    SeenHandles seen;
    EXPECT_EQ(insert_all(seen, handles), std::vector<bool>(handles.size(), true));
    EXPECT_EQ(insert_all(seen, handles), std::vector<bool>(handles.size(), false));
  }
}

// Handles that differ only above their low 20 bits must not share a start: with the handle's
// low bits alone picking the slot, 65,536 multiples of 2^20 all started at slot 0 and each
// insert walked the whole run before it.
TEST(SeenHandles, HandlesThatShareTheirLowBitsStartApart) {
  constexpr std::size_t kCapacity = std::size_t{1} << 17;  // the table of 65,536 handles
  for (const CK_OBJECT_HANDLE step : {CK_ULONG{1}, CK_ULONG{1} << 20, CK_ULONG{1} << 32}) {
    std::set<std::size_t> starts;
    for (CK_OBJECT_HANDLE i = 1; i <= 65536; ++i) {
      starts.insert(SeenHandles::home_slot(i * step, kCapacity));
    }
    // Random starts give about 51,600 distinct ones of 131,072 slots.
    EXPECT_GT(starts.size(), 45000u) << "step " << step;
  }
}

}  // namespace
