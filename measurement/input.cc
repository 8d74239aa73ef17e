#include "measurement/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <ios>
#include <limits>
#include <string>
#include <vector>

#include "measurement/run_record.h"

namespace {

constexpr size_t kSampleSize = 12;  // mid:u32 sample:f64
constexpr size_t kValueSize = 8;    // one bin value
// Samples and histogram values are read at most this many bytes at a time: a
// multiple of both item sizes.
constexpr size_t kChunkSize = 1024 * kSampleSize;
// Bytes passed over in a duplicate record are read and dropped up to this
// many; longer stretches are passed by seeking where the stream can seek.
constexpr uint64_t kSeekThreshold = 64 * 1024;
// Buffer of a saved run data file's stream, and of the repair's copy.
constexpr size_t kFileBufferSize = 128 * 1024;

// a * b, or the largest value when the product does not fit: a skip that
// long cannot be satisfied by any stream, so it ends as a cut record.
uint64_t saturatedProduct(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
    return std::numeric_limits<uint64_t>::max();
  }
  return a * b;
}

// Error number of the last failed call, or EIO when the call failed without
// one.
int lastError() { return errno != 0 ? errno : EIO; }

// Opens `path` for reading into `in`, with `buffer` as its stream buffer.
// Returns 0, or the system error; a directory is a file that cannot be
// opened.
int openSource(std::ifstream& in, std::vector<char>& buffer,
               const std::string& path) {
  in.rdbuf()->pubsetbuf(buffer.data(),
                        static_cast<std::streamsize>(buffer.size()));
  errno = 0;
  in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return lastError();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  return 0;
}

// A file descriptor closed when it goes; errors of that close are of no
// interest (the descriptor is read-only, or the write side failed already).
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd; }
  // Closes the descriptor; the system error, or 0.
  int close() {
    const int result = ::close(fd);
    fd = -1;
    return result == 0 ? 0 : lastError();
  }

 private:
  int fd;
};

// The path of the file that `path` names, symbolic links followed, so that
// a file renamed over it replaces the file and not the link.
std::string resolvedPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved(real);
  std::free(real);
  return resolved;
}

// Flushes the directory that holds `path` to disk, so that the names created
// or renamed in it last. Returns 0, or the system error; file systems that
// cannot flush a directory count as done.
int syncDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

// What went wrong in copyFile: the file at fault, what was done, the system
// error.
struct CopyFailure {
  std::string path;
  std::string what;
  int err = 0;
};

// Copies the file `from` to `to` (created, or emptied) byte for byte, and
// makes the copy durable before returning true. False, with `failure` set,
// on any error; `from` is never written.
bool copyFile(const std::string& from, const std::string& to,
              CopyFailure& failure) {
  auto fail = [&failure](const std::string& path, const char* what, int err) {
    failure = CopyFailure{path, what, err};
    return false;
  };
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(from, "cannot open for reading", errno);
  Descriptor out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return fail(to, "cannot open for writing", errno);

  std::vector<char> buffer(kFileBufferSize);
  uint64_t copied = 0;
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(from, "read error", errno);
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      errno = 0;
      const ssize_t put = ::write(out.get(), buffer.data() + done,
                                  static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return fail(to, "write error", lastError());
      done += put;
    }
    copied += static_cast<uint64_t>(got);
  }
  struct stat st;
  if (::fstat(out.get(), &st) != 0) return fail(to, "write error", errno);
  if (static_cast<uint64_t>(st.st_size) != copied) {
    return fail(to, "write error", EIO);
  }
  if (::fsync(out.get()) != 0) return fail(to, "write error", errno);
  if (const int err = out.close(); err != 0) {
    return fail(to, "write error", err);
  }
  if (const int err = syncDirectory(to); err != 0) {
    return fail(to, "write error", err);
  }
  return true;
}

// A new file beside `path`, removed when it goes unless it has replaced a
// file.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& path)
      : name(path + ".XXXXXX"), fd(::mkostemp(name.data(), O_CLOEXEC)) {}
  ~TemporaryFile() {
    if (fd.get() >= 0) ::unlink(name.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int get() const { return fd.get(); }
  const std::string& path() const { return name; }

  // Gives the file the permissions and, where allowed, the owner of
  // `original`, makes it durable and renames it to `target`. Returns 0, or
  // the system error.
  int replace(const std::string& target, const struct stat& original) {
    if (::fchmod(fd.get(), original.st_mode & 07777) != 0) return errno;
    if (::fchown(fd.get(), original.st_uid, original.st_gid) != 0 &&
        errno != EPERM) {
      return errno;
    }
    if (::fsync(fd.get()) != 0) return errno;
    if (::rename(name.c_str(), target.c_str()) != 0) return errno;
    const int err = fd.close();
    if (err != 0) return err;
    return syncDirectory(target);
  }

 private:
  std::string name;
  Descriptor fd;
};

}  // namespace

// One record's passage through the source stream and the copy stream. Reads
// go straight to the source's stream buffer, a field or a chunk of samples at
// a time, so no system call is made per field; every byte consumed is
// counted, which gives the record's size and, at a failure, its offset.
class Input::RecordStream {
 public:
  RecordStream(std::istream& is, std::ostream* os)
      : in(is), source(is.rdbuf()), copyTo(os) {}

  std::istream& stream() const { return in; }
  bool copying() const { return copyTo != nullptr; }

  // Reads `n` bytes into `p` and returns how many arrived. Fewer than `n`
  // means the stream ended (its state then says end of file) or failed
  // (readErrno set, its state says bad).
  size_t read(char* p, size_t n) {
    std::streamsize got = 0;
    if (source != nullptr) {
      try {
        got = source->sgetn(p, static_cast<std::streamsize>(n));
      } catch (const std::ios_base::failure& e) {
        readErrno = e.code().value() != 0 ? e.code().value() : EIO;
      }
    }
    consumed += static_cast<uint64_t>(got);
    if (static_cast<size_t>(got) < n) {
      in.setstate(readErrno != 0 || source == nullptr
                      ? std::ios::badbit | std::ios::failbit
                      : std::ios::eofbit | std::ios::failbit);
    }
    return static_cast<size_t>(got);
  }

  // Reads fields of the given widths, laid end to end, into `p`, and copies
  // every one that arrived whole. False when the stream ended within them.
  bool fields(char* p, std::initializer_list<size_t> widths) {
    size_t total = 0;
    for (size_t w : widths) total += w;
    const size_t got = read(p, total);
    size_t whole = 0;
    for (size_t w : widths) {
      if (whole + w > got) break;
      whole += w;
    }
    copy(p, whole);
    return got == total;
  }

  // Reads `count` items of `size` bytes, each a field of `head` bytes
  // followed by one of `size` - `head` bytes (none when they are equal),
  // copies the fields that arrived whole, and returns how many items did.
  size_t items(char* p, size_t count, size_t size, size_t head) {
    const size_t want = count * size;
    const size_t got = read(p, want);
    const size_t whole = got / size;
    size_t wholeBytes = whole * size;
    if (got < want && head < size && got - wholeBytes >= head) {
      wholeBytes += head;
    }
    copy(p, wholeBytes);
    return whole;
  }

  // Reads the name field of `len` bytes into `name`: the bytes before the
  // first zero byte, or all of them when there is none. False when the
  // stream ended within it.
  bool name(uint32_t len, std::string& out) {
    char field[kMaxNameLength];
    if (!fields(field, {len})) return false;
    out.assign(field, strnlen(field, len));
    return true;
  }

  // Passes over `n` bytes without copying them. False when the stream ended
  // first.
  bool skip(uint64_t n) {
    if (n > kSeekThreshold && source != nullptr && seekPast(n)) {
      return !in.fail();
    }
    char scratch[4096];
    while (n > 0) {
      const size_t want = static_cast<size_t>(
          std::min<uint64_t>(n, static_cast<uint64_t>(sizeof scratch)));
      if (read(scratch, want) < want) return false;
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

  // Bytes of the record consumed so far.
  uint64_t consumed = 0;
  // System error of a failed read; 0 when the stream merely ended.
  int readErrno = 0;
  // System error of the first failed write to the copy stream.
  int writeErrno = 0;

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

 private:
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
};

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

  // A stream that ends within the run identifier ends cleanly: a writer that
  // died before its first whole field left no record behind.
  char field[kRecordIdSize];
  if (s.read(field, kRecordIdSize) < kRecordIdSize) {
    if (s.readErrno != 0) failCut(s);
    trackedBuf = nullptr;
    return false;
  }
  if (!runIdentifiers.insert(getU32(field)).second) {
    skipRecord(s);
  } else {
    s.copy(field, kRecordIdSize);
    char count[4];
    if (!s.fields(count, {4})) failCut(s);
    for (uint32_t e = getU32(count); e > 0; --e) readAvgEntry(s, store);
    if (!s.fields(count, {4})) failCut(s);
    for (uint32_t e = getU32(count); e > 0; --e) {
      readDstEntry(s, store, onlyAvg);
    }
    if (!s.finishCopy()) {
      failRecord(Fault::kWrite,
                 "write error in the copy of the record at byte offset " +
                     std::to_string(recordOffset(s)) + ": " +
                     std::strerror(s.writeErrno),
                 s.writeErrno);
    }
  }
  lastRecordSize = s.consumed;
  trackedOffset += s.consumed;
  return true;
}

std::string Input::readEntryHead(RecordStream& s, uint32_t& ndx) {
  char head[8];
  if (!s.fields(head, {4, 4})) failCut(s);
  ndx = getU32(head);
  const uint32_t len = getU32(head + 4);
  if (len > kMaxNameLength) failLength(len);
  std::string name;
  if (!s.name(len, name)) failCut(s);
  return name;
}

void Input::readAvgEntry(RecordStream& s, Store store) {
  uint32_t ndx = 0;
  const std::string name = readEntryHead(s, ndx);

  // The measure is looked up once per entry, on the first sample stored, as
  // storing sample by sample would create it.
  AvgMeasure* measure = nullptr;
  char chunk[kChunkSize];
  for (uint32_t left = ndx; left > 0;) {
    const size_t want = std::min<size_t>(left, kChunkSize / kSampleSize);
    const size_t got = s.items(chunk, want, kSampleSize, 4);
    for (size_t i = 0; i < got && store != Store::kNone; ++i) {
      const char* p = chunk + i * kSampleSize;
      const uint32_t mid = getU32(p);
      if (store == Store::kRelevant) {
        bool valid = false;
        MetricDescAvg dsc;
        configuration.getDescAvg(valid, dsc, name, mid);
        if (!valid || !dsc.isRelevant()) continue;
      }
      if (measure == nullptr) {
        measure = &metrics.getAvgMeasures().try_emplace(name).first->second;
      }
      measure->addSample(getF64(p + 4), mid);
    }
    if (got < want) failCut(s);
    left -= static_cast<uint32_t>(want);
  }
}

void Input::readDstEntry(RecordStream& s, Store store, bool onlyAvg) {
  uint32_t ndx = 0;
  const std::string name = readEntryHead(s, ndx);
  char shape[20];
  if (!s.fields(shape, {8, 8, 4})) failCut(s);
  const double binSize = getF64(shape);
  const double distLower = getF64(shape + 8);
  const uint32_t bins = getU32(shape + 16);

  DstMeasure* measure = nullptr;
  char chunk[kChunkSize];
  for (uint32_t block = 0; block < ndx; ++block) {
    char midField[4];
    if (!s.fields(midField, {4})) failCut(s);
    const uint32_t mid = getU32(midField);
    bool stored = store == Store::kAll;
    if (store == Store::kRelevant) {
      bool valid = false;
      MetricDescDst dsc;
      configuration.getDescDst(valid, dsc, name, mid);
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
      const size_t got = s.items(chunk, want, kValueSize, kValueSize);
      for (size_t i = 0; i < got && stored; ++i) {
        if (measure == nullptr) {
          measure = &metrics.getDstMeasures().try_emplace(name).first->second;
        }
        measure->addSample(getF64(chunk + i * kValueSize), mid,
                           bin + static_cast<uint32_t>(i));
      }
      if (got < want) failCut(s);
      bin += static_cast<uint32_t>(want);
      left -= static_cast<uint32_t>(want);
    }
  }
  if (store != Store::kNone) {
    metrics.setDistLower(name, distLower);
    metrics.setBinSize(name, binSize);
  }
}

// Passes over a record whose run identifier was already read, reading only
// its counts and lengths. The record must be whole: one that ends early
// fails like any cut record, so that the repair removes it.
void Input::skipRecord(RecordStream& s) {
  char field[8];
  auto read = [&](size_t n) {
    if (s.read(field, n) < n) failCut(s);
  };
  // Reads an entry's count and name length; returns the length.
  auto entryHead = [&](uint32_t& ndx) {
    read(8);
    ndx = getU32(field);
    const uint32_t len = getU32(field + 4);
    if (len > kMaxNameLength) failLength(len);
    return len;
  };
  read(4);
  for (uint32_t e = getU32(field); e > 0; --e) {
    uint32_t ndx = 0;
    const uint32_t len = entryHead(ndx);
    if (!s.skip(len + static_cast<uint64_t>(ndx) * kSampleSize)) failCut(s);
  }
  read(4);
  for (uint32_t e = getU32(field); e > 0; --e) {
    uint32_t ndx = 0;
    const uint32_t len = entryHead(ndx);
    if (!s.skip(len + 16)) failCut(s);
    read(4);
    const uint64_t block = 4 + static_cast<uint64_t>(getU32(field)) * 8;
    if (!s.skip(saturatedProduct(ndx, block))) failCut(s);
  }
}

uint64_t Input::recordOffset(const RecordStream& s) const {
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

void Input::failFile(const std::string& path, const std::string& what,
                     int err) {
  fault = Fault::kNone;
  failure = path + ": " + what;
  if (err != 0) failure += std::string(": ") + std::strerror(err);
  failureErrno = err != 0 ? err : EINVAL;
  throw *this;
}

void Input::failAbout(const std::string& path) {
  failure = path + ": " + failure;
  if (failureErrno == 0) failureErrno = EINVAL;
  throw *this;
}

bool Input::recoverData(std::string saveFile, bool onlyAvg,
                        const char* oneMetr) {
  // Every sample is stored whatever `oneMetr` names.
  (void)oneMetr;
  failure.clear();
  failureErrno = 0;
  fault = Fault::kNone;

  // Loading pass. `damageAt` follows the start of the record being read.
  uint64_t damageAt = 0;
  {
    std::vector<char> buffer(kFileBufferSize);
    std::ifstream in;
    if (const int err = openSource(in, buffer, saveFile); err != 0) {
      failFile(saveFile, "cannot open for reading", err);
    }
    try {
      while (readRecord(in, nullptr, Store::kAll, onlyAvg)) {
        damageAt += lastRecordSize;
      }
      return true;
    } catch (const Object& e) {
      // A read error says nothing about the bytes: nothing is repaired.
      if (fault == Fault::kRead) failAbout(saveFile);
      if (fault == Fault::kNone) {
        failure =
            "rejected by the " + e.getName() + " #" + std::to_string(e.getId());
      }
    }
  }
  repair(saveFile, damageAt);
  return false;
}

void Input::repair(const std::string& saveFile, uint64_t damageAt) {
  const std::string cause = failure;
  const std::string oldFile = saveFile + ".old";

  // Nothing changes the original until its copy is whole and on disk.
  CopyFailure copyFailure;
  if (!copyFile(saveFile, oldFile, copyFailure)) {
    failFile(copyFailure.path, copyFailure.what, copyFailure.err);
  }

  // The repaired file is written beside the original and renamed over it:
  // a repair that stops half way leaves the original as it was, so running
  // it again cannot put a half-written file into ".old".
  const std::string target = resolvedPath(saveFile);
  struct stat original;
  if (::stat(target.c_str(), &original) != 0) {
    failFile(saveFile, "cannot open for reading", errno);
  }
  TemporaryFile temporary(target);
  if (temporary.get() < 0) {
    failFile(saveFile, "cannot create a file beside it", errno);
  }

  // Rewrite through the reader, storing nothing: every record that starts
  // before the failed one, less the duplicates the reader passes over.
  runIdentifiers.clear();
  std::vector<char> buffer(kFileBufferSize);
  std::ifstream old;
  if (const int err = openSource(old, buffer, oldFile); err != 0) {
    failFile(oldFile, "cannot open for reading", err);
  }
  std::ofstream out;
  errno = 0;
  out.open(temporary.path(), std::ios::out | std::ios::binary);
  if (!out.is_open()) {
    failFile(saveFile, "cannot open for writing", lastError());
  }
  try {
    for (uint64_t at = 0;
         at < damageAt && readRecord(old, &out, Store::kNone, false);) {
      at += lastRecordSize;
    }
  } catch (const Object&) {
    failAbout(fault == Fault::kWrite ? saveFile : oldFile);
  }
  errno = 0;
  out.close();
  if (out.fail()) failFile(saveFile, "write error", lastError());
  if (const int err = temporary.replace(target, original); err != 0) {
    failFile(saveFile, "cannot replace", err);
  }

  failure = cause;
  failureErrno = 0;
  fault = Fault::kContent;
}
