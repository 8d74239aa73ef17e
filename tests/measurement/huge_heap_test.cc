#include <cstdint>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/huge_heap.h"
#include "measurement/measure.h"

namespace {

// Pages faulted in behind the program's back must keep what it wrote: the
// heap grown in large steps, the sample storage regions mapped ahead, and a
// range faulted in while it is being written all hold their values.
TEST(HugeHeapTest, MemoryFaultedInAheadKeepsWhatIsWritten) {
  useHugeHeap();
  // Enough small objects to grow the heap by several steps, with the
  // heap advised now and then as a program does.
  std::vector<std::unique_ptr<uint64_t[]>> objects;
  const size_t count = 300000;
  for (size_t i = 0; i < count; ++i) {
    if (i % 1000 == 0) adviseHugeHeap();
    objects.emplace_back(new uint64_t[80]);
    for (size_t j = 0; j < 80; ++j) objects.back()[j] = i * 80 + j;
  }
  // Populations whose first storage fills several regions.
  std::vector<Population> populations(40000);
  for (size_t p = 0; p < populations.size(); ++p) {
    populations[p].addSample(static_cast<sample_t>(p));
    populations[p].addSample(-static_cast<sample_t>(p));
  }
  // A range written while it is faulted in.
  const size_t size = size_t{32} << 20;
  std::unique_ptr<unsigned char[]> range(new unsigned char[size]);
  faultInBackground(range.get(), size);
  for (size_t i = 0; i < size; i += 512)
    range[i] = static_cast<unsigned char>(i >> 9);

  size_t wrong = 0;
  for (size_t i = 0; i < count; ++i)
    for (size_t j = 0; j < 80; ++j) wrong += objects[i][j] != i * 80 + j;
  EXPECT_EQ(wrong, 0u);
  for (size_t p = 0; p < populations.size(); ++p) {
    const Population::Samples want = {static_cast<sample_t>(p),
                                      -static_cast<sample_t>(p)};
    ASSERT_EQ(populations[p].getSamples(), want) << p;
  }
  wrong = 0;
  for (size_t i = 0; i < size; i += 512)
    wrong += range[i] != static_cast<unsigned char>(i >> 9);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
