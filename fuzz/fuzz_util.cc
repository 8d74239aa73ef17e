/*
 * Gives the fuzz targets a scratch directory, whole-file reads and writes, and a second decoding
 * of run record bytes. layoutOf steps a fresh Walk through one record at a time and keeps those
 * that fit whole; firstOfEachRun then copies records out by their offsets, so its layout must come
 * from the same bytes.
 */
#include "fuzz/fuzz_util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace fuzz_util {

const std::string& scratchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/varanto-fuzz-XXXXXX";
    // mkdtemp overwrites the X's in place, so the string must be writable. The static's
    // initializer runs once, which gives all callers in the process one directory.
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return tmpl;
  }();
  return dir;
}

void writeBytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data),
            static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so a write that fails only then still shows in the test below.
  out.close();
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// Walks the fields of one record; `ok` turns false for good at the first
// field that the bytes cannot hold.
class Walk {
 public:
  Walk(const std::string& b, size_t at) : bytes(b), pos(at) {}

  bool ok() const { return good; }
  size_t position() const { return pos; }
  void fail() { good = false; }

  void take(uint64_t n) {
    // Comparing with the bytes left, instead of adding n to pos, cannot overflow, because pos
    // never passes the end.
    if (good && n > bytes.size() - pos) good = false;
    if (good) pos += static_cast<size_t>(n);
  }
  uint32_t u32() {
    take(4);
    if (!good) return 0;
    uint32_t v;
    std::memcpy(&v, bytes.data() + pos - 4, 4);
    return v;
  }
  // An entry's count and name field; false when the record is damaged.
  bool entryHead(uint32_t& ndx) {
    ndx = u32();
    const uint32_t len = u32();
    if (len > 1024) good = false;
    take(len);
    return good;
  }

 private:
  const std::string& bytes;
  size_t pos;
  bool good = true;
};

}  // namespace

RecordLayout layoutOf(const std::string& bytes) {
  RecordLayout layout;
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    Walk w(bytes, at);
    RecordLayout::Record record;
    record.start = at;
    record.run = w.u32();
    for (uint32_t e = w.u32(); w.ok() && e > 0; --e) {
      uint32_t ndx;
      if (!w.entryHead(ndx)) break;
      w.take(uint64_t{12} * ndx);
      record.avgSamples += ndx;
    }
    for (uint32_t e = w.u32(); w.ok() && e > 0; --e) {
      uint32_t ndx;
      if (!w.entryHead(ndx)) break;
      w.take(16);
      const uint64_t block = 4 + uint64_t{8} * w.u32();
      // block can come near 2^35 and ndx near 2^32, so the product could wrap to a small number
      // that take would accept.
      if (ndx != 0 && block > std::numeric_limits<uint64_t>::max() / ndx) {
        w.fail();
      }
      w.take(block * ndx);
    }
    if (!w.ok()) {
      layout.damaged = true;
      break;
    }
    record.size = w.position() - at;
    layout.records.push_back(record);
    at = w.position();
  }
  layout.end = at;
  return layout;
}

std::string firstOfEachRun(const std::string& bytes,
                           const RecordLayout& layout) {
  std::set<uint32_t> seen;
  std::string kept;
  for (const RecordLayout::Record& r : layout.records) {
    // Runs 1, 2, 3, 2, 4 give 1, 2, 3, 4, with the earlier record of run 2.
    if (seen.insert(r.run).second) kept += bytes.substr(r.start, r.size);
  }
  return kept;
}

}  // namespace fuzz_util
