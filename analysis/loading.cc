#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/varanto.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"

namespace {

// Which of an experiment's populations of the response loading keeps.
struct Selection {
  bool onlyOne;  // one population, or all of them
  bool byId;     // that of instance `id`, or the first
  uint32_t id;

  // ResponseSamples::assign's `kept` for `populations` (in ascending
  // identifier order).
  size_t kept(const std::vector<std::pair<uint32_t, std::span<const double>>>&
                  populations) const {
    if (!onlyOne) return ResponseSamples::kAllInstances;
    if (!byId) return 0;
    size_t n = 0;
    while (n < populations.size() && populations[n].first != id) ++n;
    return n;  // populations.size(): none, which the analysis reports
  }
};

// A saved run data file is read through this much memory, reused for every
// file: small enough to stay in the processor's cache between the read and
// the walk over the records, large enough for a few reads a file.
constexpr size_t kBufferSize = size_t{1} << 18;
// Sample positions of an entry whose instances the reader keeps from one
// record to the next; later samples are looked up one by one.
constexpr size_t kKnownPositions = 1024;

// a * b, or the largest value when the product does not fit: no file holds
// that many bytes, so a skip that long ends as a cut record.
uint64_t saturatedProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

// Whether the `n` bytes at `a` and `b` are equal. Name fields are short and
// compared once per entry of every record: word loads inline beat a call.
inline bool sameBytes(const char* a, const char* b, size_t n) {
  auto word = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word(a + i) != word(b + i)) return false;
    }
    return word(a + n - 8) == word(b + n - 8);
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Reads the run records of one saved run data file (layout in
// measurement/run_record.h) as the measurement library's Input loads them,
// but keeps only the samples of one averaged measure, the response
// variable. Every record is walked whole: a file is whole for this reader
// exactly when the library reads it without failure, records whose run
// identifier was read before are passed over, and the measures are listed
// in the order in which the library would create them in the experiment's
// Metrics (an averaged measure at its first sample, a distribution measure
// at its first entry).
class ResponseReader {
 public:
  // Keeps the samples of `wanted` (every averaged measure too, with
  // `everyAvg`).
  ResponseReader(std::vector<ResponseSource> wanted, bool everyAvg)
      : sources(std::move(wanted)),
        keepEveryAvg(everyAvg),
        buffer(bufferMemory.allocate<char>(kBufferSize)) {}
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  struct Measure {
    bool distribution;
    std::string name;
  };

  // The sources kept: those asked for, then, with every averaged measure
  // kept, the others in order of first sight.
  const std::vector<ResponseSource>& getSources() const { return sources; }
  // Whether the samples of measure `m` are kept.
  bool keeps(const Measure& m) const;

  // Reads the file at `path`. False when it cannot be opened or read, or
  // holds a damaged record (cut, or a name length over kMaxNameLength):
  // what is wrong is then left to the library to tell and repair.
  bool read(const std::string& path);
  // After a true read(): the file's measures, in their order of creation.
  const std::vector<Measure>& getMeasures() const { return measures; }
  // After a true read(): copies the samples of source `source` to `out`,
  // those of the population chosen by `choice` only, if it chooses one.
  void takeResponse(size_t source, ResponseSamples& out,
                    const Selection& choice, BulkMemory& memory);
  // After a true read(): the populations of source `source` (instance
  // identifier, samples), in ascending identifier order, valid until the
  // next read().
  std::vector<std::pair<uint32_t, std::span<const double>>> populationsOf(
      size_t source) const;
  // After a true read(): the run identifier of every sample of those
  // populations, in the same order.
  std::vector<std::span<const uint32_t>> runsOf(size_t source) const;

 private:
  // What the name field at one entry position of the records resolved to;
  // the records of one file list the same measures in the same order.
  struct EntryName {
    bool valid = false;  // set from a field of the file being read
    std::string field;
    std::string name;
    // The source of an averaged measure's samples, and of each statistic
    // of a distribution measure's histograms; -1: not kept.
    int avgSource = -1;
    int dstSources[4] = {-1, -1, -1, -1};
    bool anyDst = false;
    bool listed = false;  // in `measures` already
    // Per sample position: its instance identifier and slot.
    std::vector<std::pair<uint32_t, uint32_t>> slots;
  };

  // The layout of a record: its length, its fixed fields (the entry
  // counts, every entry's head and name field, a histogram's bin size,
  // lower bound and bin count) and where the response's samples lie. A
  // record whose fixed fields hold the same bytes as another's has the
  // same length, entries and measures as that one.
  struct Field {
    size_t offset;  // from the record's start
    size_t length;
  };
  struct SampleRun {
    size_t entry;   // position of the averaged entry
    size_t offset;  // of its first sample, from the record's start
    uint32_t count;
  };
  struct HistogramRun {
    size_t entry;   // position of the distribution entry
    size_t offset;  // of its first histogram, from the record's start
    uint32_t count;
    uint32_t bins;
    double binSize;
    double distLower;
  };
  struct Shape {
    size_t length = 0;
    std::vector<Field> fields;
    std::vector<char> bytes;  // the fixed fields' bytes, back to back
    std::vector<SampleRun> samples;
    std::vector<HistogramRun> histograms;
  };

  bool readRecords();
  // Reads the record at the read position entry by entry; false when it is
  // damaged or a read fails. The record becomes `shape` when it is a new
  // run's and lay in the buffer whole.
  bool readRecord();
  // Whether the record at the read position, `shape.length` bytes of which
  // are readable, has the fixed fields of `shape`.
  bool hasShape() const;
  // Reads that record: as readRecord would, since the one `shape` was taken
  // from was read, listed the measures and resolved the names just so.
  void readShaped();
  // Notes a fixed field of the record being read, `length` bytes at
  // `offset` from its start.
  void addField(size_t offset, size_t length);
  // Whether run identifier `run` is read for the first time; notes it.
  bool isNewRun(uint32_t run);
  // Reads an entry's sample count and name length, and makes its name field
  // readable; false for a name length over kMaxNameLength.
  bool readEntryHead(uint32_t& ndx, uint32_t& len);
  bool readAvgEntry(size_t start, size_t entry, bool fresh);
  bool readDstEntry(size_t start, size_t entry, bool fresh);
  // The name at position `entry` of `names` for the field of `len` bytes at
  // the read position, which it consumes.
  EntryName& nameAt(std::vector<EntryName>& names, size_t entry, uint32_t len,
                    bool distribution);
  void list(EntryName& name, bool distribution);
  void store(EntryName& name, size_t position, uint32_t mid, double x);
  // The slot of instance `mid` of source `source`, made when new.
  uint32_t slotFor(uint32_t source, uint32_t mid);
  // Stores the statistics of histogram `mass` (of instance `mid`) that the
  // entry `name` keeps.
  void storeHistogram(const EntryName& name, uint32_t mid, double binSize,
                      double distLower);

  // Makes at least `n` (at most the buffer's size) bytes readable at
  // `begin`; false when the file ends first or a read fails.
  bool fill(size_t n) { return end - begin >= n || refill(n); }
  bool refill(size_t n);
  // Passes over `n` bytes; false when the file ends first or a read fails.
  bool skip(uint64_t n);
  // One read() into the buffer after `end`; its result.
  ssize_t readMore();
  const char* at() const { return buffer + begin; }

  std::vector<ResponseSource> sources;
  const bool keepEveryAvg;
  // The values of the histogram being read.
  std::vector<double> mass;
  BulkMemory bufferMemory;
  char* const buffer;
  int fd = -1;
  size_t begin = 0;
  size_t end = 0;
  bool failed = false;  // a read failed
  // Counts the times the buffer's bytes were replaced or moved.
  uint64_t moves = 0;
  // With `shaped`, the layout of the last record that readRecord read.
  Shape shape;
  bool shaped = false;

  // The run identifiers read: those that arrived in increasing order, and
  // the others.
  std::vector<uint32_t> increasingRunIds;
  std::unordered_set<uint32_t> otherRunIds;
  std::vector<Measure> measures;
  // The files read so far, counting the one being read; by measure name, the
  // last of them that listed it. Kept from file to file, as are the name
  // fields below, so that a file of the same measures as the one before
  // costs no allocation.
  uint64_t files = 0;
  std::unordered_map<std::string, uint64_t> listedAvg;
  std::unordered_map<std::string, uint64_t> listedDst;
  std::vector<EntryName> avgNames;
  std::vector<EntryName> dstNames;
  // The kept samples by slot, a slot per source and instance; slots are
  // given out in order of first sample, kept with their storage from file to
  // file.
  std::unordered_map<uint64_t, uint32_t> slotOf;
  std::vector<uint32_t> slotIds;
  std::vector<uint32_t> slotSources;
  std::vector<std::vector<double>> slotSamples;
  // Beside each kept sample, the run identifier of its record.
  std::vector<std::vector<uint32_t>> slotRuns;
  // The run identifier of the record being read.
  uint32_t currentRun = 0;
  uint32_t numSlots = 0;
};

bool ResponseReader::read(const std::string& path) {
  begin = end = 0;
  failed = false;
  increasingRunIds.clear();
  otherRunIds.clear();
  measures.clear();
  ++files;
  for (std::vector<EntryName>* names : {&avgNames, &dstNames}) {
    for (EntryName& name : *names) name.valid = false;
  }
  slotOf.clear();
  numSlots = 0;
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = readRecords();
  ::close(fd);
  fd = -1;
  return whole;
}

bool ResponseReader::readRecords() {
  shaped = false;
  for (;;) {
    // The records of a file mostly share one layout: such a record is
    // checked field by field against the last one read entry by entry.
    if (shaped && fill(shape.length) && hasShape()) {
      readShaped();
      continue;
    }
    // A file that ends within a run identifier ends cleanly.
    if (!fill(kRecordIdSize)) return !failed;
    if (!readRecord()) return false;
  }
}

bool ResponseReader::readRecord() {
  // Offsets from `start` hold while `moves` stays the same.
  const size_t start = begin;
  const uint64_t movesAtStart = moves;
  shaped = false;
  shape.fields.clear();
  shape.samples.clear();
  shape.histograms.clear();
  currentRun = getU32(at());
  const bool fresh = isNewRun(currentRun);
  begin += kRecordIdSize;
  if (!fill(kCountSize)) return false;
  addField(begin - start, kCountSize);
  const uint32_t avg = getU32(at());
  begin += kCountSize;
  for (uint32_t e = 0; e < avg; ++e) {
    if (!readAvgEntry(start, e, fresh)) return false;
  }
  if (!fill(kCountSize)) return false;
  addField(begin - start, kCountSize);
  const uint32_t dst = getU32(at());
  begin += kCountSize;
  for (uint32_t e = 0; e < dst; ++e) {
    if (!readDstEntry(start, e, fresh)) return false;
  }
  if (fresh && moves == movesAtStart) {
    shape.length = begin - start;
    shape.bytes.clear();
    for (const Field& field : shape.fields) {
      const char* from = buffer + start + field.offset;
      shape.bytes.insert(shape.bytes.end(), from, from + field.length);
    }
    shaped = true;
  }
  return true;
}

void ResponseReader::addField(size_t offset, size_t length) {
  if (!shape.fields.empty() &&
      shape.fields.back().offset + shape.fields.back().length == offset) {
    shape.fields.back().length += length;
  } else {
    shape.fields.push_back({offset, length});
  }
}

bool ResponseReader::hasShape() const {
  const char* const record = at();
  const char* expected = shape.bytes.data();
  for (const Field& field : shape.fields) {
    if (!sameBytes(record + field.offset, expected, field.length)) {
      return false;
    }
    expected += field.length;
  }
  return true;
}

void ResponseReader::readShaped() {
  const char* const record = at();
  currentRun = getU32(record);
  if (isNewRun(currentRun)) {
    for (const SampleRun& run : shape.samples) {
      EntryName& name = avgNames[run.entry];
      const char* p = record + run.offset;
      for (uint32_t j = 0; j < run.count; ++j, p += kSampleSize) {
        store(name, j, getU32(p), getF64(p + kU32Size));
      }
    }
    for (const HistogramRun& run : shape.histograms) {
      const EntryName& name = dstNames[run.entry];
      const char* p = record + run.offset;
      mass.resize(run.bins);
      for (uint32_t j = 0; j < run.count; ++j) {
        const uint32_t mid = getU32(p);
        p += kU32Size;
        std::memcpy(mass.data(), p, size_t{run.bins} * kValueSize);
        p += size_t{run.bins} * kValueSize;
        storeHistogram(name, mid, run.binSize, run.distLower);
      }
    }
  }
  begin += shape.length;
}

bool ResponseReader::isNewRun(uint32_t run) {
  if (increasingRunIds.empty() || run > increasingRunIds.back()) {
    increasingRunIds.push_back(run);
    return true;
  }
  if (std::binary_search(increasingRunIds.begin(), increasingRunIds.end(),
                         run)) {
    return false;
  }
  return otherRunIds.insert(run).second;
}

ResponseReader::EntryName& ResponseReader::nameAt(
    std::vector<EntryName>& names, size_t entry, uint32_t len,
    bool distribution) {
  if (entry >= names.size()) names.resize(entry + 1);
  EntryName& name = names[entry];
  const char* field = at();
  begin += len;
  if (name.valid && name.field.size() == len &&
      sameBytes(name.field.data(), field, len)) {
    return name;
  }
  name.valid = true;
  name.field.assign(field, len);
  name.name.assign(field, strnlen(field, len));
  name.avgSource = -1;
  name.anyDst = false;
  for (int& source : name.dstSources) source = -1;
  for (size_t n = 0; n < sources.size(); ++n) {
    const ResponseSource& source = sources[n];
    if (source.distribution != distribution || source.measure != name.name) {
      continue;
    }
    if (!distribution) {
      name.avgSource = static_cast<int>(n);
    } else {
      name.dstSources[source.statistic] = static_cast<int>(n);
      name.anyDst = true;
    }
  }
  if (!distribution && name.avgSource < 0 && keepEveryAvg) {
    name.avgSource = static_cast<int>(sources.size());
    sources.push_back({false, name.name, 0});
  }
  name.listed = false;
  name.slots.clear();
  return name;
}

void ResponseReader::list(EntryName& name, bool distribution) {
  name.listed = true;
  uint64_t& last = (distribution ? listedDst : listedAvg)[name.name];
  if (last != files) {
    last = files;
    measures.push_back({distribution, name.name});
  }
}

bool ResponseReader::readEntryHead(uint32_t& ndx, uint32_t& len) {
  if (!fill(kEntryHeadSize)) return false;
  ndx = getU32(at());
  len = getU32(at() + kU32Size);
  begin += kEntryHeadSize;
  return len <= kMaxNameLength && fill(len);
}

bool ResponseReader::readAvgEntry(size_t start, size_t entry, bool fresh) {
  const size_t head = begin;
  uint32_t ndx = 0;
  uint32_t len = 0;
  if (!readEntryHead(ndx, len)) return false;
  EntryName& name = nameAt(avgNames, entry, len, false);
  addField(head - start, kEntryHeadSize + len);
  if (!fresh || ndx == 0 || name.avgSource < 0) {
    if (fresh && ndx > 0 && !name.listed) list(name, false);
    return skip(uint64_t{ndx} * kSampleSize);
  }
  if (!name.listed) list(name, false);
  shape.samples.push_back({entry, begin - start, ndx});
  size_t position = 0;
  for (uint32_t left = ndx; left > 0;) {
    if (!fill(kSampleSize)) return false;
    const size_t got =
        std::min<size_t>(left, (end - begin) / kSampleSize);
    const char* p = at();
    for (size_t j = 0; j < got; ++j, ++position, p += kSampleSize) {
      store(name, position, getU32(p), getF64(p + kU32Size));
    }
    begin += got * kSampleSize;
    left -= static_cast<uint32_t>(got);
  }
  return true;
}

bool ResponseReader::readDstEntry(size_t start, size_t entry, bool fresh) {
  const size_t head = begin;
  uint32_t ndx = 0;
  uint32_t len = 0;
  if (!readEntryHead(ndx, len)) return false;
  EntryName& name = nameAt(dstNames, entry, len, true);
  if (!fill(kShapeSize)) return false;  // binSize distLower bin
  const double binSize = getF64(at());
  const double distLower = getF64(at() + kF64Size);
  const uint32_t bins = getU32(at() + 2 * kF64Size);
  begin += kShapeSize;
  addField(head - start, kEntryHeadSize + len + kShapeSize);
  if (!fresh || ndx == 0 || !name.anyDst) {
    if (!skip(saturatedProduct(ndx, kU32Size + uint64_t{bins} * kValueSize))) {
      return false;
    }
    if (fresh && !name.listed) list(name, true);
    return true;
  }
  shape.histograms.push_back(
      {entry, begin - start, ndx, bins, binSize, distLower});
  // A histogram's values may be longer than the buffer: they are gathered
  // piece by piece.
  mass.resize(bins);
  for (uint32_t j = 0; j < ndx; ++j) {
    if (!fill(kU32Size)) return false;
    const uint32_t mid = getU32(at());
    begin += kU32Size;
    size_t taken = 0;
    while (taken < bins) {
      if (!fill(kValueSize)) return false;
      const size_t got =
          std::min<size_t>(bins - taken, (end - begin) / kValueSize);
      std::memcpy(mass.data() + taken, at(), got * kValueSize);
      begin += got * kValueSize;
      taken += got;
    }
    storeHistogram(name, mid, binSize, distLower);
  }
  if (!name.listed) list(name, true);
  return true;
}

void ResponseReader::storeHistogram(const EntryName& name, uint32_t mid,
                                    double binSize, double distLower) {
  const HistogramStatistics s =
      deriveHistogramStatistics(binSize, distLower, mass.data(), mass.size());
  const double values[] = {s.mean, s.median, s.percentile95, s.percentile99};
  for (int k = 0; k < 4; ++k) {
    if (name.dstSources[k] < 0) continue;
    const uint32_t slot =
        slotFor(static_cast<uint32_t>(name.dstSources[k]), mid);
    slotSamples[slot].push_back(values[k]);
    slotRuns[slot].push_back(currentRun);
  }
}

bool ResponseReader::keeps(const Measure& m) const {
  for (const ResponseSource& source : sources) {
    if (source.distribution == m.distribution && source.measure == m.name) {
      return true;
    }
  }
  return false;
}

uint32_t ResponseReader::slotFor(uint32_t source, uint32_t mid) {
  auto [found, added] =
      slotOf.try_emplace(uint64_t{source} << 32 | mid, numSlots);
  if (added) {
    if (numSlots == slotSamples.size()) {
      slotSamples.emplace_back();
      slotRuns.emplace_back();
      slotIds.push_back(0);
      slotSources.push_back(0);
    }
    slotSamples[numSlots].clear();
    slotRuns[numSlots].clear();
    slotIds[numSlots] = mid;
    slotSources[numSlots] = source;
    ++numSlots;
  }
  return found->second;
}

void ResponseReader::store(EntryName& name, size_t position, uint32_t mid,
                           double x) {
  uint32_t slot;
  if (position < name.slots.size() && name.slots[position].first == mid) {
    slot = name.slots[position].second;
  } else {
    slot = slotFor(static_cast<uint32_t>(name.avgSource), mid);
    if (position < kKnownPositions) {
      if (position >= name.slots.size()) name.slots.resize(position + 1);
      name.slots[position] = {mid, slot};
    }
  }
  slotSamples[slot].push_back(x);
  slotRuns[slot].push_back(currentRun);
}

std::vector<std::pair<uint32_t, std::span<const double>>>
ResponseReader::populationsOf(size_t source) const {
  std::vector<std::pair<uint32_t, std::span<const double>>> populations;
  for (uint32_t s = 0; s < numSlots; ++s) {
    if (slotSources[s] != source) continue;
    populations.emplace_back(slotIds[s], slotSamples[s]);
  }
  std::sort(populations.begin(), populations.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return populations;
}

std::vector<std::span<const uint32_t>> ResponseReader::runsOf(
    size_t source) const {
  std::vector<std::pair<uint32_t, std::span<const uint32_t>>> runs;
  for (uint32_t s = 0; s < numSlots; ++s) {
    if (slotSources[s] != source) continue;
    runs.emplace_back(slotIds[s], slotRuns[s]);
  }
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::span<const uint32_t>> spans;
  for (const auto& entry : runs) spans.push_back(entry.second);
  return spans;
}

void ResponseReader::takeResponse(size_t source, ResponseSamples& out,
                                  const Selection& choice,
                                  BulkMemory& memory) {
  const auto populations = populationsOf(source);
  const auto runs = runsOf(source);
  out.assign(populations, choice.kept(populations), memory, &runs);
}

ssize_t ResponseReader::readMore() {
  for (;;) {
    const ssize_t got = ::read(fd, buffer + end, kBufferSize - end);
    if (got >= 0) return got;
    if (errno != EINTR) {
      failed = true;
      return got;
    }
  }
}

bool ResponseReader::refill(size_t n) {
  ++moves;
  std::memmove(buffer, buffer + begin, end - begin);
  end -= begin;
  begin = 0;
  while (end < n) {
    const ssize_t got = readMore();
    if (got <= 0) return false;
    end += static_cast<size_t>(got);
  }
  return true;
}

bool ResponseReader::skip(uint64_t n) {
  if (n <= end - begin) {
    begin += static_cast<size_t>(n);
    return true;
  }
  n -= end - begin;
  ++moves;
  begin = end = 0;
  for (;;) {
    const ssize_t got = readMore();
    if (got <= 0) return false;
    if (static_cast<uint64_t>(got) >= n) {
      begin = static_cast<size_t>(n);
      end = static_cast<size_t>(got);
      return true;
    }
    n -= static_cast<uint64_t>(got);
  }
}

}  // namespace

std::span<const double> ResponseSamples::getSamples(size_t n) const {
  if (!holds(n) || summarised()) {
    throw std::logic_error("the samples of instance position " +
                           std::to_string(n) + " were not kept");
  }
  const size_t at = kept == kAllInstances ? n : 0;
  return {samples + starts[at], samples + starts[at + 1]};
}

std::span<const uint32_t> ResponseSamples::getRuns(size_t n) const {
  if (!holds(n) || summarised()) {
    throw std::logic_error("the samples of instance position " +
                           std::to_string(n) + " were not kept");
  }
  if (runs == nullptr) return {};
  const size_t at = kept == kAllInstances ? n : 0;
  return {runs + starts[at], runs + starts[at + 1]};
}

size_t ResponseSamples::find(uint32_t id) const {
  const auto found = std::lower_bound(ids.begin(), ids.end(), id);
  if (found == ids.end() || *found != id) return ids.size();
  return static_cast<size_t>(found - ids.begin());
}

void ResponseSamples::assign(
    const std::vector<std::pair<uint32_t, std::span<const double>>>&
        populations,
    size_t keep, BulkMemory& memory,
    const std::vector<std::span<const uint32_t>>* runIds) {
  ids.clear();
  ids.reserve(populations.size());
  for (const auto& population : populations) ids.push_back(population.first);
  kept = keep;
  summaries.clear();
  summaryOnly = false;
  std::vector<std::span<const double>> held;
  std::vector<std::span<const uint32_t>> heldRuns;
  if (keep == kAllInstances) {
    for (const auto& population : populations) {
      held.push_back(population.second);
    }
    if (runIds != nullptr) heldRuns = *runIds;
  } else if (keep < populations.size()) {
    held.push_back(populations[keep].second);
    if (runIds != nullptr) heldRuns.push_back((*runIds)[keep]);
  }
  size_t total = 0;
  for (std::span<const double> values : held) total += values.size();
  starts.clear();
  starts.reserve(held.size() + 1);
  double* const all = memory.allocate<double>(total);
  size_t at = 0;
  for (std::span<const double> values : held) {
    starts.push_back(at);
    std::copy(values.begin(), values.end(), all + at);
    at += values.size();
  }
  starts.push_back(at);
  samples = all;
  runs = nullptr;
  if (runIds == nullptr) return;
  uint32_t* const allRuns = memory.allocate<uint32_t>(total);
  at = 0;
  for (size_t h = 0; h < held.size(); ++h) {
    if (heldRuns[h].size() != held[h].size()) {
      throw std::logic_error("a run identifier for every sample is needed");
    }
    std::copy(heldRuns[h].begin(), heldRuns[h].end(), allRuns + at);
    at += held[h].size();
  }
  runs = allRuns;
}

void ResponseSamples::summarise(
    const std::vector<std::pair<uint32_t, std::span<const double>>>&
        populations,
    bool logScale) {
  ids.clear();
  summaries.clear();
  starts.clear();
  samples = nullptr;
  runs = nullptr;
  kept = kAllInstances;
  summaryOnly = true;
  for (const auto& [id, values] : populations) {
    ids.push_back(id);
    Summary summary;
    summary.count = values.size();
    if (!values.empty()) {
      summary.nonPositive =
          !scaledMean(values, logScale, summary.mean, summary.bad);
    }
    summaries.push_back(summary);
  }
}

const ResponseSamples::Summary& ResponseSamples::getSummary(size_t n) const {
  if (!summarised() || n >= summaries.size()) {
    throw std::logic_error("no summary of instance position " +
                           std::to_string(n) + " is held");
  }
  return summaries[n];
}

void config::summariseResponses(bool log10Scale) {
  summaries = true;
  summaryScale = log10Scale;
}

void config::addSquareSums(
    uint32_t i, size_t source,
    const std::vector<std::pair<uint32_t, std::span<const double>>>&
        populations,
    const ResponseSamples& summary) {
  for (size_t n = 0; n < populations.size(); ++n) {
    SquareSums& sums = squareSums[{source, populations[n].first}];
    const ResponseSamples::Summary& held = summary.getSummary(n);
    // An experiment without the instance, or whose samples the analysis
    // refuses, ends the sums: the analysis of that instance fails before
    // it would take them.
    if (sums.experiments != i || held.count == 0 || held.nonPositive) continue;
    // Experiment by experiment, as config::compSquares sums.
    addSquares(populations[n].second, summaryScale, held.mean, sums.ssy,
               sums.errTot);
    ++sums.experiments;
  }
}

void config::keepOnlySelected(bool id_valid, unsigned id) {
  keepSelected = true;
  selectById = id_valid;
  selectedId = id;
}

void config::loadData() {
  // No measure configuration file. The configuration and every Input are
  // made as the library's loading makes them, so that the instance numbers
  // of the objects a failure names stay the same.
  Configuration configuration;
  std::vector<ResponseSource> wanted;
  Selection choice{keepSelected, selectById, selectedId};
  if (!manyResponses) {
    current = responseOf(respVar);
    if (current.isStatistic()) {
      choice.byId = true;
      choice.id = current.id;
    } else {
      current.byId = selectById;
      current.id = selectedId;
    }
    wanted.push_back(
        {current.isStatistic(), current.measure, std::max(current.statistic, 0)});
  } else {
    for (const ResponseChoice& asked : responses) {
      const ResponseSource source{asked.isStatistic(), asked.measure,
                                  std::max(asked.statistic, 0)};
      bool known = false;
      for (const ResponseSource& w : wanted) {
        known = known || (w.distribution == source.distribution &&
                          w.measure == source.measure &&
                          w.statistic == source.statistic);
      }
      if (!known) wanted.push_back(source);
    }
  }
  // With several responses, every instance of every source is kept.
  const Selection every{false, false, 0};
  ResponseReader reader(wanted, allResponses);
  // Takes what `reader` read of experiment i.
  const auto take = [&](uint32_t i) {
    // Of the measures the library would make, only those kept are made;
    // each of the others takes its instance number all the same.
    for (const ResponseReader::Measure& m : reader.getMeasures()) {
      if (!reader.keeps(m)) {
        const Object unkept(m.distribution ? "DstMeasure" : "AvgMeasure");
      } else if (m.distribution) {
        save[i].data.getDstMeasures().try_emplace(m.name);
      } else {
        save[i].data.getAvgMeasures().try_emplace(m.name);
      }
    }
    if (!manyResponses) {
      reader.takeResponse(0, save[i].response, choice, sampleMemory);
      return;
    }
    save[i].loaded.resize(reader.getSources().size());
    for (size_t s = 0; s < save[i].loaded.size(); ++s) {
      if (!summaries) {
        reader.takeResponse(s, save[i].loaded[s], every, sampleMemory);
        continue;
      }
      const auto populations = reader.populationsOf(s);
      save[i].loaded[s].summarise(populations, summaryScale);
      addSquareSums(i, s, populations, save[i].loaded[s]);
    }
  };
  const uint32_t n = static_cast<uint32_t>(exp2(numBasic()));
  for (uint32_t i = 0; i < n; ++i) {
    Input input(configuration, save[i].data);
    const std::string path = saveDir + "/" + save[i].saveFileName;
    if (reader.read(path)) {
      take(i);
      continue;
    }
    // The file cannot be read or is damaged: the library reads it again,
    // says what is wrong and repairs it.
    bool whole = false;
    try {
      whole = input.recoverData(path, true, respVar.c_str());
    } catch (const Object&) {
      // The file could not be opened or repaired; the entry point reports
      // the failing Input itself.
      if (!input.getFailure().empty()) {
        fprintf(stderr, "varanto: %s\n", input.getFailure().c_str());
      }
      throw;
    }
    if (!whole) {
      fputs("One savefile is bad!\n", stderr);
      throw DesignFailure(path + ": damaged (" + input.getFailure() +
                              "); repaired, original bytes kept in " + path +
                              ".old",
                          EINVAL);
    }
    // Whole after all (it changed in between): the file is read once more,
    // for the histograms' values, which the library does not keep, and the
    // run identifier of every sample.
    if (!reader.read(path)) {
      throw DesignFailure(path + ": changed while it was read", EINVAL);
    }
    take(i);
  }
  if (manyResponses) listResponses(reader.getSources());
}
