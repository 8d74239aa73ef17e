#ifndef VARANTO_FUZZ_FUZZ_UTIL_H_
#define VARANTO_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_util {

// A private scratch directory for this fuzzing process, made on first use.
const std::string& scratchDir();

// Writes `size` bytes to `path`, replacing the file; aborts on an I/O error,
// which is the machine's fault, not the input's.
void writeBytes(const std::string& path, const uint8_t* data, size_t size);
std::string readBytes(const std::string& path);

}  // namespace fuzz_util

#endif  // VARANTO_FUZZ_FUZZ_UTIL_H_
