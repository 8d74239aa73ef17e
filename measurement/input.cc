#include "measurement/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <ios>
#include <limits>
#include <string>
#include <vector>

#include "measurement/file_util.h"
#include "measurement/run_record.h"

namespace {

// Samples and histogram values are read at most this many bytes at a time: a
// multiple of both item sizes.
constexpr size_t kChunkSize = 1024 * kSampleSize;
// Bytes passed over in a duplicate record are read and dropped up to this
// many; longer stretches are passed by seeking where the stream can seek.
constexpr uint64_t kSeekThreshold = 64 * 1024;
// Block of a saved run data file read ahead by the loading pass.
constexpr size_t kReadAheadSize = 256 * 1024;
static_assert(kReadAheadSize >= 2 * kChunkSize);
// Sample positions of an averaged entry whose populations the reader keeps
// from one record to the next; later samples are looked up one by one.
constexpr size_t kKnownPositions = 1024;

// The read-ahead buffer of the loading pass, kept for the thread's life: a
// new one for every file loaded would cost fresh pages for every file.
std::vector<char>& readAheadBuffer() {
  thread_local std::vector<char> buffer(kReadAheadSize);
  return buffer;
}

}  // namespace

// Bytes of a stream read ahead of the records decoded from them, kept from
// one record to the next: a saved run data file is read in large blocks and
// its fields decoded in memory.
struct Input::ReadAhead {
  explicit ReadAhead(std::vector<char>& space) : buffer(space) {}

  std::vector<char>& buffer;
  size_t begin = 0;   // first byte not consumed
  size_t end = 0;     // end of the bytes read
  uint64_t base = 0;  // offset in the stream of buffer[0]
  bool ended = false;
};

// One record's passage through the source stream and the copy stream. Bytes
// are taken a field, a name or a chunk of samples at a time: from the
// read-ahead buffer when there is one, else straight from the source's
// stream buffer, so no system call is made per field. Every byte consumed
// is counted, which gives the record's size and, at a failure, its offset.
class Input::RecordStream {
 public:
  // Reads no byte of `is` beyond those asked for.
  RecordStream(std::istream& is, std::ostream* os)
      : in(is), source(is.rdbuf()), copyTo(os) {}
  // Reads `is` ahead into `readAhead`, with no copy stream.
  RecordStream(std::istream& is, ReadAhead& readAhead)
      : in(is),
        source(is.rdbuf()),
        copyTo(nullptr),
        ahead(&readAhead),
        start(readAhead.base + readAhead.begin) {}

  std::istream& stream() const { return in; }
  bool copying() const { return copyTo != nullptr; }
  bool readingAhead() const { return ahead != nullptr; }

  // When reading ahead: the next `n` bytes, if they have been read, else
  // null. They are not consumed.
  const char* peek(size_t n) const {
    if (ahead == nullptr || ahead->end - ahead->begin < n) return nullptr;
    return ahead->buffer.data() + ahead->begin;
  }
  // Consumes `n` bytes that peek() returned.
  void consumePeeked(size_t n) {
    ahead->begin += n;
    consumed += n;
  }
  // Offset in the stream of the record, when reading ahead.
  uint64_t startOffset() const { return start; }

  // Consumes up to `n` bytes, at most kChunkSize, and returns where they
  // are; they stay there until the next call. `got` tells how many
  // arrived: fewer than `n` means the stream ended, or failed (readErrno
  // set).
  const char* take(size_t n, size_t& got) {
    if (ahead != nullptr && ahead->end - ahead->begin >= n) {
      const char* p = ahead->buffer.data() + ahead->begin;
      ahead->begin += n;
      consumed += n;
      got = n;
      return p;
    }
    return takeSlowly(n, got);
  }

  // Takes fields of the given widths, laid end to end, and copies every one
  // that arrived whole. Null when the stream ended within them.
  const char* fields(std::initializer_list<size_t> widths) {
    size_t total = 0;
    for (size_t w : widths) total += w;
    size_t got = 0;
    const char* p = take(total, got);
    size_t whole = 0;
    for (size_t w : widths) {
      if (whole + w > got) break;
      whole += w;
    }
    copy(p, whole);
    return got == total ? p : nullptr;
  }

  // Takes up to `count` items of `size` bytes, each a field of `head` bytes
  // followed by one of `size` - `head` bytes (none when they are equal),
  // copies the fields that arrived whole, and sets `whole` to the number of
  // items that did.
  const char* items(size_t count, size_t size, size_t head, size_t& whole) {
    const size_t want = count * size;
    size_t got = 0;
    const char* p = take(want, got);
    whole = got / size;
    size_t wholeBytes = whole * size;
    if (got < want && head < size && got - wholeBytes >= head) {
      wholeBytes += head;
    }
    copy(p, wholeBytes);
    return p;
  }

  // Passes over `n` bytes without copying them. False when the stream ended
  // first.
  bool skip(uint64_t n) {
    if (ahead != nullptr) return skipAhead(n);
    if (n > kSeekThreshold && source != nullptr && seekPast(n)) {
      return !in.fail();
    }
    while (n > 0) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(n, uint64_t{kChunkSize}));
      size_t got = 0;
      take(want, got);
      if (got < want) return false;
      n -= want;
    }
    return true;
  }

  // Flushes the copy stream. False after any write error in this record.
  bool finishCopy() {
    if (copyTo == nullptr) return true;
    if (writeErrno == 0) {
      errno = 0;
      copyTo->flush();
      if (!copyTo->good()) writeErrno = lastError();
    }
    return writeErrno == 0;
  }

  // Writes `n` bytes to the copy stream, if any.
  void copy(const char* p, size_t n) {
    if (copyTo == nullptr || n == 0 || writeErrno != 0) return;
    std::streambuf* sink = copyTo->rdbuf();
    errno = 0;
    if (sink == nullptr || sink->sputn(p, static_cast<std::streamsize>(n)) !=
                               static_cast<std::streamsize>(n)) {
      writeErrno = lastError();
      copyTo->setstate(std::ios::badbit);
    }
  }

  // Copies nothing more of this record.
  void stopCopying() { copyTo = nullptr; }

  // Bytes of the record consumed so far.
  uint64_t consumed = 0;
  // System error of a failed read; 0 when the stream merely ended.
  int readErrno = 0;
  // System error of the first failed write to the copy stream.
  int writeErrno = 0;

 private:
  const char* takeSlowly(size_t n, size_t& got) {
    if (ahead == nullptr) {
      got = read(scratch, n);
      return scratch;
    }
    refill(n);
    got = std::min(n, ahead->end - ahead->begin);
    const char* p = ahead->buffer.data() + ahead->begin;
    ahead->begin += got;
    consumed += got;
    return p;
  }

  // Reads `n` bytes into `p` and returns how many arrived. Fewer than `n`
  // means the stream ended (its state then says end of file) or failed
  // (readErrno set, its state says bad).
  size_t read(char* p, size_t n) {
    std::streamsize got = 0;
    if (source != nullptr) got = sourceRead(p, n);
    consumed += static_cast<uint64_t>(got);
    if (static_cast<size_t>(got) < n) {
      in.setstate(readErrno != 0 || source == nullptr
                      ? std::ios::badbit | std::ios::failbit
                      : std::ios::eofbit | std::ios::failbit);
    }
    return static_cast<size_t>(got);
  }

  // Up to `n` bytes of the source into `p`; sets readErrno when it fails.
  std::streamsize sourceRead(char* p, size_t n) {
    try {
      return source->sgetn(p, static_cast<std::streamsize>(n));
    } catch (const std::ios_base::failure& e) {
      readErrno = e.code().value() != 0 ? e.code().value() : EIO;
      return 0;
    }
  }

  // Moves the bytes not consumed to the front of the read-ahead buffer and
  // reads after them until at least `n` are there or the stream ends.
  void refill(size_t n) {
    std::vector<char>& buffer = ahead->buffer;
    const size_t rest = ahead->end - ahead->begin;
    std::memmove(buffer.data(), buffer.data() + ahead->begin, rest);
    ahead->base += ahead->begin;
    ahead->begin = 0;
    ahead->end = rest;
    while (ahead->end < n && !ahead->ended) {
      const std::streamsize got = source == nullptr
                                      ? 0
                                      : sourceRead(buffer.data() + ahead->end,
                                                   buffer.size() - ahead->end);
      if (got <= 0) {
        ahead->ended = true;
        in.setstate(readErrno != 0 ? std::ios::badbit | std::ios::failbit
                                   : std::ios::eofbit | std::ios::failbit);
      } else {
        ahead->end += static_cast<size_t>(got);
      }
    }
  }

  bool skipAhead(uint64_t n) {
    for (;;) {
      const size_t there = ahead->end - ahead->begin;
      if (n <= there) {
        ahead->begin += static_cast<size_t>(n);
        consumed += n;
        return true;
      }
      ahead->begin = ahead->end;
      consumed += there;
      n -= there;
      refill(1);
      if (ahead->end == ahead->begin) return false;
    }
  }

  // Moves `n` bytes forward by seeking, or to the end of the stream when it
  // holds fewer. False when the stream cannot seek: the caller reads instead.
  bool seekPast(uint64_t n) {
    typedef std::streambuf::pos_type Pos;
    typedef std::streambuf::off_type Off;
    const Pos here = source->pubseekoff(0, std::ios::cur, std::ios::in);
    if (here == Pos(Off(-1))) return false;
    const Pos end = source->pubseekoff(0, std::ios::end, std::ios::in);
    if (end == Pos(Off(-1)) || end < here) {
      source->pubseekpos(here, std::ios::in);
      return false;
    }
    const uint64_t left = static_cast<uint64_t>(Off(end) - Off(here));
    if (left < n) {
      consumed += left;
      in.setstate(std::ios::eofbit | std::ios::failbit);
      return true;
    }
    if (source->pubseekpos(here + Off(n), std::ios::in) == Pos(Off(-1))) {
      readErrno = EIO;
      in.setstate(std::ios::badbit | std::ios::failbit);
      return true;
    }
    consumed += n;
    return true;
  }

  std::istream& in;
  std::streambuf* source;
  std::ostream* copyTo;
  ReadAhead* ahead = nullptr;
  uint64_t start = 0;
  // Bytes taken straight from the source.
  char scratch[kChunkSize];
};

namespace {

// Sets `slot` to the name of the name field of `len` bytes at `field`: the
// field up to its first zero byte, or all of it. No measure is found yet.
template <typename Slot>
void nameSlot(Slot& slot, const char* field, uint32_t len) {
  slot.name.assign(field, strnlen(field, len));
  slot.measure = nullptr;
}

// The entry at position `entry` of `slots`, of which the first `used` are
// valid, for the name field of `len` bytes at `field`: the one kept from
// earlier records when its field was the same, else a new one.
template <typename Slot>
Slot& slotFor(std::vector<Slot>& slots, size_t& used, size_t entry,
              const char* field, uint32_t len) {
  if (entry >= slots.size()) slots.resize(entry + 1);
  Slot& slot = slots[entry];
  if (entry < used && slot.field.size() == len &&
      std::memcmp(slot.field.data(), field, len) == 0) {
    return slot;
  }
  slot.field.assign(field, len);
  nameSlot(slot, field, len);
  if constexpr (requires { slot.populations.clear(); }) {
    slot.populations.clear();
  }
  used = std::max(used, entry + 1);
  return slot;
}

// An entry for the name field of `len` bytes at `field` that keeps nothing
// from one record to the next; it uses the storage of the first of `slots`.
template <typename Slot>
Slot& nameOnly(std::vector<Slot>& slots, const char* field, uint32_t len) {
  if (slots.empty()) slots.resize(1);
  nameSlot(slots[0], field, len);
  return slots[0];
}

}  // namespace

Input::Input(Configuration& c, Metrics& m)
    : Object("Input"), configuration(c), metrics(m) {}

bool Input::readSingleRun(std::istream& is, std::ostream* os, bool recover,
                          bool onlyAvg, const char* oneMetr) {
  // Every sample is read and stored whatever `oneMetr` names.
  (void)oneMetr;
  return readRecord(is, os, recover ? Store::kAll : Store::kRelevant, onlyAvg);
}

bool Input::readRecord(std::istream& is, std::ostream* os, Store store,
                       bool onlyAvg) {
  if (is.rdbuf() != trackedBuf) {
    trackedBuf = is.rdbuf();
    trackedOffset = 0;
  }
  RecordStream s(is, os);
  if (!is.good()) {
    is.setstate(std::ios::failbit);
    return false;
  }
  if (!readRecordFrom(s, store, onlyAvg)) {
    trackedBuf = nullptr;
    return false;
  }
  lastRecordSize = s.consumed;
  trackedOffset += s.consumed;
  return true;
}

bool Input::readRecordFrom(RecordStream& s, Store store, bool onlyAvg) {
  // A stream that ends within the run identifier ends cleanly: a writer that
  // died before its first whole field left no record behind.
  size_t got = 0;
  const char* runId = s.take(kRecordIdSize, got);
  if (got < kRecordIdSize) {
    if (s.readErrno != 0) failCut(s);
    return false;
  }
  // A record whose run identifier was already read is walked like any
  // other, storing and copying nothing: it must be whole, or it fails like
  // any cut record, so that the repair removes it.
  if (!runIdentifiers.insert(getU32(runId)).second) {
    store = Store::kNone;
    s.stopCopying();
  }
  s.copy(runId, kRecordIdSize);
  const char* count = s.fields({kCountSize});
  if (count == nullptr) failCut(s);
  const uint32_t avg = getU32(count);
  for (uint32_t e = 0; e < avg; ++e) readAvgEntry(s, store, e);
  count = s.fields({kCountSize});
  if (count == nullptr) failCut(s);
  const uint32_t dst = getU32(count);
  for (uint32_t e = 0; e < dst; ++e) readDstEntry(s, store, onlyAvg, e);
  if (!s.finishCopy()) {
    failRecord(Fault::kWrite,
               "write error in the copy of the record at byte offset " +
                   std::to_string(recordOffset(s)) + ": " +
                   std::strerror(s.writeErrno),
               s.writeErrno);
  }
  return true;
}

const char* Input::readEntryHead(RecordStream& s, uint32_t& ndx,
                                 uint32_t& len) {
  const char* head = s.fields({kU32Size, kU32Size});
  if (head == nullptr) failCut(s);
  ndx = getU32(head);
  len = getU32(head + kU32Size);
  if (len > kMaxNameLength) failLength(len);
  const char* field = s.fields({len});
  if (field == nullptr) failCut(s);
  return field;
}

inline void Input::storeAvgSample(Shortcuts::Avg& slot, size_t position,
                                  uint32_t mid, sample_t x, bool keep) {
  std::vector<std::pair<uint32_t, Population*>>& known = slot.populations;
  if (keep && position < known.size() && known[position].first == mid &&
      known[position].second != nullptr) {
    known[position].second->addSample(x);
    return;
  }
  // The measure is looked up on the first sample stored, as storing sample
  // by sample would create it.
  if (slot.measure == nullptr) {
    slot.measure =
        &metrics.getAvgMeasures().try_emplace(slot.name).first->second;
  }
  Population& population = slot.measure->addSample(x, mid);
  if (keep && position < kKnownPositions) {
    if (position >= known.size()) known.resize(position + 1);
    known[position] = {mid, &population};
  }
}

bool Input::readAvgEntryAhead(RecordStream& s, size_t entry) {
  const char* head = s.peek(kEntryHeadSize);
  if (head == nullptr) return false;
  const uint32_t ndx = getU32(head);
  const uint32_t len = getU32(head + kU32Size);
  if (len > kMaxNameLength) return false;
  const uint64_t size = kEntryHeadSize + len + uint64_t{ndx} * kSampleSize;
  if (size > kChunkSize) return false;
  const char* field = s.peek(static_cast<size_t>(size));
  if (field == nullptr) return false;
  field += kEntryHeadSize;
  Shortcuts::Avg& slot =
      slotFor(shortcuts.avg, shortcuts.avgUsed, entry, field, len);
  const char* p = field + len;
  for (uint32_t i = 0; i < ndx; ++i, p += kSampleSize) {
    storeAvgSample(slot, i, getU32(p), getF64(p + kU32Size), true);
  }
  s.consumePeeked(static_cast<size_t>(size));
  return true;
}

void Input::readAvgEntry(RecordStream& s, Store store, size_t entry) {
  if (store == Store::kAll && readAvgEntryAhead(s, entry)) return;
  uint32_t ndx = 0;
  uint32_t len = 0;
  const char* field = readEntryHead(s, ndx, len);
  // Samples neither stored nor copied are passed over in bulk.
  if (store == Store::kNone && !s.copying()) {
    if (!s.skip(uint64_t{ndx} * kSampleSize)) failCut(s);
    return;
  }
  // When reading ahead, the measure and the population of each sample
  // position come from the same entry of earlier records while its name
  // field and the position's instance identifier stay the same.
  const bool keep = s.readingAhead();
  Shortcuts::Avg& slot =
      keep ? slotFor(shortcuts.avg, shortcuts.avgUsed, entry, field, len)
           : nameOnly(shortcuts.avg, field, len);

  size_t position = 0;
  for (uint32_t left = ndx; left > 0;) {
    const size_t want = std::min<size_t>(left, kChunkSize / kSampleSize);
    size_t got = 0;
    const char* chunk = s.items(want, kSampleSize, kU32Size, got);
    for (size_t i = 0; i < got && store != Store::kNone; ++i, ++position) {
      const char* p = chunk + i * kSampleSize;
      const uint32_t mid = getU32(p);
      if (store == Store::kRelevant) {
        bool valid = false;
        MetricDescAvg dsc;
        configuration.getDescAvg(valid, dsc, slot.name, mid);
        if (!valid || !dsc.isRelevant()) continue;
      }
      storeAvgSample(slot, position, mid, getF64(p + kU32Size), keep);
    }
    if (got < want) failCut(s);
    left -= static_cast<uint32_t>(want);
  }
}

void Input::readDstEntry(RecordStream& s, Store store, bool onlyAvg,
                         size_t entry) {
  uint32_t ndx = 0;
  uint32_t len = 0;
  const char* field = readEntryHead(s, ndx, len);
  Shortcuts::Dst& slot =
      s.readingAhead()
          ? slotFor(shortcuts.dst, shortcuts.dstUsed, entry, field, len)
          : nameOnly(shortcuts.dst, field, len);
  const char* shape = s.fields({kF64Size, kF64Size, kU32Size});
  if (shape == nullptr) failCut(s);
  const double binSize = getF64(shape);
  const double distLower = getF64(shape + kF64Size);
  const uint32_t bins = getU32(shape + 2 * kF64Size);
  static_assert(kShapeSize == 2 * kF64Size + kU32Size);

  for (uint32_t block = 0; block < ndx; ++block) {
    const char* midField = s.fields({kU32Size});
    if (midField == nullptr) failCut(s);
    const uint32_t mid = getU32(midField);
    bool stored = store == Store::kAll;
    if (store == Store::kRelevant) {
      bool valid = false;
      MetricDescDst dsc;
      configuration.getDescDst(valid, dsc, slot.name, mid);
      stored = valid && dsc.isRelevant();
    }
    stored = stored && !onlyAvg;
    if (!stored && !s.copying()) {
      // Values neither stored nor copied are passed over in bulk.
      if (!s.skip(static_cast<uint64_t>(bins) * kValueSize)) failCut(s);
      continue;
    }
    // Bin k of the block reaches the container right after bin k - 1: the
    // cumulative values depend on it.
    uint32_t bin = 0;
    for (uint32_t left = bins; left > 0;) {
      const size_t want = std::min<size_t>(left, kChunkSize / kValueSize);
      size_t got = 0;
      const char* chunk = s.items(want, kValueSize, kValueSize, got);
      if (stored && got > 0 && slot.measure == nullptr) {
        slot.measure =
            &metrics.getDstMeasures().try_emplace(slot.name).first->second;
      }
      for (size_t i = 0; i < got && stored; ++i) {
        slot.measure->addSample(getF64(chunk + i * kValueSize), mid,
                                bin + static_cast<uint32_t>(i));
      }
      if (got < want) failCut(s);
      bin += static_cast<uint32_t>(want);
      left -= static_cast<uint32_t>(want);
    }
  }
  if (store != Store::kNone) {
    if (slot.measure == nullptr) {
      slot.measure =
          &metrics.getDstMeasures().try_emplace(slot.name).first->second;
    }
    slot.measure->setDistLower(distLower);
    slot.measure->setBinSize(binSize);
  }
}

uint64_t Input::recordOffset(const RecordStream& s) const {
  if (s.readingAhead()) return s.startOffset();
  typedef std::streambuf::pos_type Pos;
  typedef std::streambuf::off_type Off;
  std::streambuf* source = s.stream().rdbuf();
  if (source != nullptr) {
    const Pos here = source->pubseekoff(0, std::ios::cur, std::ios::in);
    if (here != Pos(Off(-1)) &&
        static_cast<uint64_t>(Off(here)) >= s.consumed) {
      return static_cast<uint64_t>(Off(here)) - s.consumed;
    }
  }
  return trackedOffset;
}

void Input::failRecord(Fault kind, const std::string& what, int err) {
  fault = kind;
  failure = what;
  failureErrno = err;
  throw *this;
}

void Input::failCut(const RecordStream& s) {
  const std::string at = std::to_string(recordOffset(s));
  if (s.readErrno != 0) {
    failRecord(Fault::kRead,
               "read error in the record at byte offset " + at + ": " +
                   std::strerror(s.readErrno),
               s.readErrno);
  }
  failRecord(Fault::kContent, "cut record at byte offset " + at, 0);
}

void Input::failLength(uint32_t len) {
  failRecord(Fault::kContent,
             "name length " + std::to_string(len) + " over " +
                 std::to_string(kMaxNameLength),
             0);
}

void Input::readAllRuns(std::istream& is, bool onlyAvg) {
  ReadAhead ahead(readAheadBuffer());
  shortcuts.forget();
  for (;;) {
    RecordStream s(is, ahead);
    recordStart = s.startOffset();
    if (!readRecordFrom(s, Store::kAll, onlyAvg)) break;
  }
}
