#ifndef VARANTO_MEASUREMENT_RUN_RECORD_H_
#define VARANTO_MEASUREMENT_RUN_RECORD_H_

// The run record: what one run (replication) of a simulated experiment
// reports. A saved run data file is nothing but run records back to back, with
// no header, trailer or padding. Integers are unsigned 32-bit, reals IEEE 754
// doubles, both little-endian.
//
//   record       := id:u32  avg:u32  avgEntry{avg}  dst:u32  dstEntry{dst}
//   avgEntry     := ndx:u32  len:u32  name[len]  (mid:u32 sample:f64){ndx}
//   dstEntry     := ndx:u32  len:u32  name[len]  binSize:f64  distLower:f64
//                   bin:u32  (mid:u32  value:f64{bin}){ndx}
//
// `id` is the run identifier, `mid` an instance identifier. The name field is
// the measure name followed by a zero byte; the name is the bytes before the
// first zero byte, or all `len` bytes when there is none. `len` is at most
// kMaxNameLength. A record of no entries is 12 bytes long.
//
// A file that ends within the 4 bytes of a run identifier ends cleanly (a
// writer that died before its first full field left nothing to read); a file
// that ends anywhere later in a record ends in a cut record, which the repair
// removes.

#include <bit>
#include <cstdint>
#include <cstring>  // std::memcpy
#include <string>
#include <utility>
#include <vector>

static_assert(std::endian::native == std::endian::little &&
                  sizeof(uint32_t) == 4 && sizeof(double) == 8,
              "run records are little-endian; this build assumes a "
              "little-endian machine");

constexpr uint32_t kMaxNameLength = 1024;
// Field widths in bytes, for every reader and writer of the layout.
constexpr uint32_t kU32Size = 4;
constexpr uint32_t kF64Size = 8;
constexpr uint32_t kRecordIdSize = kU32Size;                 // id
constexpr uint32_t kCountSize = kU32Size;                    // avg, dst
constexpr uint32_t kEntryHeadSize = 2 * kU32Size;            // ndx len
constexpr uint32_t kSampleSize = kU32Size + kF64Size;        // mid sample
constexpr uint32_t kShapeSize = 2 * kF64Size + kU32Size;     // binSize ... bin
constexpr uint32_t kValueSize = kF64Size;                    // one bin value
constexpr uint32_t kEmptyRecordSize = kRecordIdSize + 2 * kCountSize;

// Builds run records in the exact byte layout above, for simulation programs
// written in C++, examples and tests.
//
//   RunRecordWriter w(42);
//   w.addAvg("delay", {{0, 1.5}, {1, 2.5}});
//   w.addDst("size", 0.5, 0.0, {{0, {0.25, 0.5, 0.25}}});
//   out << w.bytes();
class RunRecordWriter {
 public:
  typedef std::vector<std::pair<uint32_t, double>> Samples;
  typedef std::vector<std::pair<uint32_t, std::vector<double>>> Histograms;

  explicit RunRecordWriter(uint32_t run) : runId(run) {}

  // An averaged entry: (instance identifier, sample) pairs.
  RunRecordWriter& addAvg(const std::string& name, const Samples& samples);
  // A distribution entry: one histogram per instance; every histogram must
  // have `bins` values (the longest of them when `bins` is 0).
  RunRecordWriter& addDst(const std::string& name, double binSize,
                          double distLower, const Histograms& histograms,
                          uint32_t bins = 0);

  // Entries with a name field given byte for byte, `len` = field.size():
  // for names without a zero byte, or with bytes after it.
  RunRecordWriter& addAvgRawName(const std::string& field,
                                 const Samples& samples);
  RunRecordWriter& addDstRawName(const std::string& field, double binSize,
                                 double distLower, const Histograms& histograms,
                                 uint32_t bins = 0);

  // The record's bytes.
  std::string bytes() const;
  // Appends the record's bytes to `out`.
  void appendTo(std::string& out) const;

 private:
  uint32_t runId;
  uint32_t avgCount = 0;
  uint32_t dstCount = 0;
  std::string avgEntries;
  std::string dstEntries;
};

// Little-endian field encoding shared by the reader, the writer and the run
// collection; inline, as the reader decodes every field with them.
inline void putU32(std::string& out, uint32_t v) {
  char b[kU32Size];
  std::memcpy(b, &v, kU32Size);
  out.append(b, kU32Size);
}

inline void putF64(std::string& out, double v) {
  char b[kF64Size];
  std::memcpy(b, &v, kF64Size);
  out.append(b, kF64Size);
}

inline uint32_t getU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, kU32Size);
  return v;
}

inline double getF64(const char* p) {
  double v;
  std::memcpy(&v, p, kF64Size);
  return v;
}

#endif  // VARANTO_MEASUREMENT_RUN_RECORD_H_
