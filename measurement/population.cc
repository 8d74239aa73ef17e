#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

#include "measurement/huge_heap.h"
#include "measurement/measure.h"

namespace {

// Storage of a population starts with room for this many samples and grows
// by as many, or by half its size once that is more: a long population is
// then moved a bounded number of times per sample, instead of once every
// kPopulationStep samples, which made the time of loading it quadratic in its
// length.
constexpr size_t kPopulationStep = 1024;

// The sample storage hands out blocks of one step, the room that every
// population takes with its first sample; larger blocks, of populations
// past their first step, come from operator new, which can merge the blocks
// given up as a population grows.
constexpr size_t kBlockSize = kPopulationStep * sizeof(sample_t);
// Regions are mapped this large, at an address aligned to a huge page.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kRegionSize = size_t{64} << 20;

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer every block comes from operator new, so that
// reads and writes past a population's storage are caught.
constexpr bool kUseRegions = false;
#else
constexpr bool kUseRegions = true;
#endif

// Hands out blocks from the current region, or blocks given back. Never
// destroyed: populations of static objects may outlive any order of
// destruction.
class BlockArena {
 public:
  void* allocate() {
    std::lock_guard<std::mutex> lock(mutex);
    if (freed != nullptr) {
      void* block = freed;
      freed = *static_cast<void**>(block);
      return block;
    }
    if (next == end) takeRegion();
    void* block = next;
    next += kBlockSize;
    if (next == half) prepareNextRegion();
    return block;
  }

  void release(void* block) {
    std::lock_guard<std::mutex> lock(mutex);
    *static_cast<void**>(block) = freed;
    freed = block;
  }

 private:
  // Moves on to the next region, the one prepared ahead if there is one.
  void takeRegion() {
    char* region = ahead != nullptr ? ahead : mapRegion();
    ahead = nullptr;
    next = region;
    half = region + kRegionSize / 2;
    end = region + kRegionSize;
  }

  // Once a region is half used the program is one that fills regions, and
  // the next one is mapped and faulted in by a thread of its own: on a
  // fresh page the kernel's clearing, not the program's writing, is most of
  // the time, and a second core can do it ahead of the samples.
  void prepareNextRegion() {
    try {
      ahead = mapRegion();
    } catch (const std::bad_alloc&) {
      // No room for it now: it is mapped when it is needed.
      return;
    }
    faultInBackground(ahead, kRegionSize);
  }

  static char* mapRegion() {
    void* p = ::mmap(nullptr, kRegionSize + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t aligned =
        (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    char* region = reinterpret_cast<char*>(aligned);
    // Only advice: without huge pages the region works all the same.
    ::madvise(region, kRegionSize, MADV_HUGEPAGE);
    return region;
  }

  std::mutex mutex;
  char* next = nullptr;
  char* half = nullptr;
  char* end = nullptr;
  // The region after the current one, when it is being faulted in.
  char* ahead = nullptr;
  // The blocks given back, linked through their first bytes.
  void* freed = nullptr;
};

BlockArena& blockArena() {
  static BlockArena* arena = new BlockArena;
  return *arena;
}

bool fromArena(size_t bytes) { return kUseRegions && bytes <= kBlockSize; }

}  // namespace

void* SampleStorage::allocate(size_t bytes) {
  return fromArena(bytes) ? blockArena().allocate() : ::operator new(bytes);
}

void SampleStorage::release(void* block, size_t bytes) noexcept {
  if (fromArena(bytes)) {
    blockArena().release(block);
  } else {
    ::operator delete(block);
  }
}

void Population::grow() {
  const size_t size = population.size();
  population.reserve(size + std::max(kPopulationStep, size / 2));
}

sample_t Population::getSample(bool& valid, unsigned i) const {
  if (i < population.size()) {
    valid = true;
    return population[i];
  }
  valid = false;
  return 0.0;
}

// The statistics take a vector of the standard allocator: a copy.
double Population::mean(bool& valid) const {
  return Stat::mean(valid, {population.begin(), population.end()});
}

double Population::confInterval(bool& valid, double cl) const {
  return Stat::confInterval(valid, {population.begin(), population.end()}, cl);
}

void Population::dump(std::ostream& os) const {
  for (size_t i = 0; i < population.size(); ++i) {
    if (i > 0) os << ", ";
    os << population[i];
  }
}
