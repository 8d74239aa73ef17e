#ifndef VARANTO_FUZZ_FUZZ_UTIL_H_
#define VARANTO_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_util {

// A private scratch directory for this fuzzing process, made on first use.
const std::string& scratchDir();

// Writes `size` bytes to `path`, replacing the file; aborts on an I/O error,
// which is the machine's fault, not the input's.
void writeBytes(const std::string& path, const uint8_t* data, size_t size);
// The whole file; the empty string when it cannot be read.
std::string readBytes(const std::string& path);

// The layout of saved run data bytes, found by a walk over the record format
// written apart from the library's reader, against which the reader's
// results are checked.
struct RecordLayout {
  struct Record {
    size_t start = 0;
    size_t size = 0;
    uint32_t run = 0;
    uint64_t avgSamples = 0;  // averaged samples in all its entries
  };
  // The complete records from the start, in order, up to the first damaged
  // one or the end.
  std::vector<Record> records;
  // True when a record follows them that is cut short or has a name length
  // over 1024; false when 0 to 3 stray bytes follow them.
  bool damaged = false;
  // Offset after the last complete record.
  size_t end = 0;
};
RecordLayout layoutOf(const std::string& bytes);

// The bytes of every record of `layout` whose run identifier no earlier
// record had, in order: what reading (or repairing) keeps.
std::string firstOfEachRun(const std::string& bytes,
                           const RecordLayout& layout);

}  // namespace fuzz_util

#endif  // VARANTO_FUZZ_FUZZ_UTIL_H_
