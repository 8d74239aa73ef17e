#include "analysis/bulk_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

BulkMemory::~BulkMemory() {
  for (const Block& block : blocks) munmap(block.start, block.size);
}

void* BulkMemory::allocateBytes(size_t bytes) {
  bytes = roundUp(bytes == 0 ? 1 : bytes, kAlignment);
  if (bytes > left) {
    // A block starts on a 2 MiB boundary: map one unit more than it needs
    // and give back what lies before and after the boundary.
    const size_t size = roundUp(bytes, kHugePage);
    blocks.reserve(blocks.size() + 1);
    void* const mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    char* const raw = static_cast<char*>(mapped);
    char* const start = reinterpret_cast<char*>(
        roundUp(reinterpret_cast<uintptr_t>(raw), kHugePage));
    if (start > raw) munmap(raw, static_cast<size_t>(start - raw));
    const size_t after = static_cast<size_t>(raw + kHugePage - start);
    if (after > 0) munmap(start + size, after);
    // Only advice: without huge pages the block is ordinary memory.
    madvise(start, size, MADV_HUGEPAGE);
    blocks.push_back({start, size});
    next = start;
    left = size;
  }
  void* const at = next;
  next += bytes;
  left -= bytes;
  return at;
}
