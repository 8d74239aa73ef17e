/*
 * Checks that areas allocated from one BulkMemory are aligned to 16 bytes, do not overlap and keep
 * their contents, and that impossible sizes are refused. The areas are all filled before the first
 * is read back, so a later one that overwrote an earlier one is noticed.
 */
#include "analysis/bulk_memory.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(BulkMemoryTest, AllocationsAreAlignedApartAndKeepTheirBytes) {
  // Small ones that share a block, one that fills a block's rest, and ones
  // larger than a block, with a small one after each.
  const size_t sizes[] = {0,        1,       7,      4096, 3,
                          2097152 - 4200, 5, 2097153, 9, 6000000, 1};
  BulkMemory memory;
  std::vector<std::pair<unsigned char*, size_t>> got;
  unsigned char fill = 1;
  for (size_t size : sizes) {
    unsigned char* p = memory.allocate<unsigned char>(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
    std::memset(p, fill++, size);
    got.push_back({p, size});
  }
  fill = 1;
  for (size_t i = 0; i < got.size(); ++i, ++fill) {
    const auto [p, size] = got[i];
    // The stride spares reading megabytes byte by byte; it can step over the last byte, which is
    // therefore checked separately.
    for (size_t j = 0; j < size; j += 4093) EXPECT_EQ(p[j], fill) << i;
    if (size > 0) {
      EXPECT_EQ(p[size - 1], fill) << i;
    }
    for (size_t k = 0; k < got.size(); ++k) {
      // An empty area owns no bytes, so its address may coincide with a neighbour's.
      if (k == i || size == 0 || got[k].second == 0) continue;
      const bool apart = p + size <= got[k].first ||
                         got[k].first + got[k].second <= p;
      EXPECT_TRUE(apart) << i << " and " << k;
    }
  }
}

TEST(BulkMemoryTest, MoreThanTheAddressSpaceIsBadAlloc) {
  BulkMemory memory;
  // With a 64-bit size_t this is 2^64 - 8 bytes: the product still fits, but rounding it up to a
  // multiple of 16 would wrap to 0.
  EXPECT_THROW(memory.allocate<double>(SIZE_MAX / 8), std::bad_alloc);
  EXPECT_THROW(memory.allocate<char>(SIZE_MAX / 2), std::bad_alloc);
  // A refused request must leave the object usable.
  EXPECT_NE(memory.allocate<double>(10), nullptr);
}

}  // namespace
