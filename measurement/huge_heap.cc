#include "measurement/huge_heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <thread>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
constexpr int kGrowthStep = 64 << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kEnabled = false;
#else
constexpr bool kEnabled = true;
#endif

bool inUse = false;
// The heap is advised below this address (a huge page boundary).
uintptr_t advisedEnd = 0;

uintptr_t heapTop() { return reinterpret_cast<uintptr_t>(::sbrk(0)); }

}  // namespace

void useHugeHeap() {
  if (!kEnabled || inUse) return;
  const uintptr_t top = heapTop();
  if (top == static_cast<uintptr_t>(-1)) return;
  // A step is requested from the kernel at once, and stays untouched until
  // the allocations reach it; advice given right after the step reaches all
  // of it but the few pages used since.
  if (::mallopt(M_TOP_PAD, kGrowthStep) == 0) return;
  ::mallopt(M_TRIM_THRESHOLD, 2 * kGrowthStep);
  // Pages used already stay as they are: advice starts at the next huge
  // page boundary.
  advisedEnd = (top + kHugePage - 1) & ~(kHugePage - 1);
  inUse = true;
  adviseHugeHeap();
}

void adviseHugeHeap() {
  if (!inUse) return;
  const uintptr_t top = heapTop() & ~(kHugePage - 1);
  if (top <= advisedEnd) return;
  // Only advice: a failure leaves the heap on small pages.
  void* grown = reinterpret_cast<void*>(advisedEnd);
  const size_t size = top - advisedEnd;
  ::madvise(grown, size, MADV_HUGEPAGE);
  advisedEnd = top;
  faultInBackground(grown, size);
}

void faultInBackground(void* begin, size_t size) {
  try {
    std::thread([begin, size] {
      ::madvise(begin, size, MADV_POPULATE_WRITE);
    }).detach();
  } catch (const std::exception&) {
    // No thread now: the pages are faulted in by the writes.
  }
}
