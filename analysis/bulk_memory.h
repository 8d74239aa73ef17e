#ifndef VARANTO_ANALYSIS_BULK_MEMORY_H_
#define VARANTO_ANALYSIS_BULK_MEMORY_H_

#include <cstddef>
#include <new>
#include <vector>

// Memory for the analysis's large arrays (the response's samples, the
// residuals being sorted, the read buffer), handed out from blocks of whole
// 2 MiB units that the kernel is asked to back with huge pages. A fresh
// page costs the process a fault, and on a virtual machine a fault can cost
// as much as copying a hundred kilobytes: one huge page replaces 512 of
// them. Where the kernel gives no huge pages, the blocks are ordinary
// memory. Nothing is freed before the BulkMemory is destroyed.
class BulkMemory {
 public:
  BulkMemory() = default;
  ~BulkMemory();
  BulkMemory(const BulkMemory&) = delete;
  BulkMemory& operator=(const BulkMemory&) = delete;

  // Room for `n` values of type T, uninitialised, valid as long as the
  // BulkMemory. Raises std::bad_alloc when no memory is left.
  template <typename T>
  T* allocate(size_t n) {
    static_assert(alignof(T) <= kAlignment);
    if (n > kMaxBytes / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocateBytes(n * sizeof(T)));
  }

 private:
  static constexpr size_t kAlignment = 16;
  // More than any address space can hold, and far from overflowing.
  static constexpr size_t kMaxBytes = size_t{1} << 60;

  // `bytes` is at most kMaxBytes.
  void* allocateBytes(size_t bytes);

  struct Block {
    void* start;
    size_t size;
  };
  std::vector<Block> blocks;
  char* next = nullptr;  // in the last block
  size_t left = 0;       // bytes after `next` in the last block
};

#endif  // VARANTO_ANALYSIS_BULK_MEMORY_H_
