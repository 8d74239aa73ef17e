// Replication control and the run collection: the conversation with a
// simulation program through a command file and an incoming run file.
//
// Command file: unsigned 32-bit little-endian words, written from its start:
// the number N of run identifiers held, those N identifiers in ascending
// order, then command words: 1 asks for one more run, 0 ends the collection.
// The file is flushed after every 1 and closed after the 0, so that a
// simulation reading it (best through a named pipe) can act on each word at
// once. Incoming run file: opened anew for every run; one run record is read
// from each opening and whatever follows it is left unread.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>

#include "measurement/input.h"
#include "measurement/run_record.h"

namespace {

// Reads a file descriptor through one buffer, for ordinary files and named
// pipes alike. On a file that cannot seek, a forward relative seek reads
// past the bytes, so that a record can be passed over on a pipe too. Keeps
// the first read error and the first four bytes delivered.
class FdReadBuf : public std::streambuf {
 public:
  explicit FdReadBuf(int descriptor) : fd(descriptor) {
    struct stat st;
    seekable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  }

  // Offset of the next byte to be delivered.
  uint64_t getPosition() const {
    return bufferStart + static_cast<uint64_t>(gptr() - eback());
  }
  int getError() const { return error; }
  // The first four bytes of the file, when it has that many.
  const std::string& getHead() const { return head; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    bufferStart += static_cast<uint64_t>(egptr() - eback());
    ssize_t n;
    do {
      n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0 && error == 0) error = errno;
      setg(buffer, buffer, buffer);
      return traits_type::eof();
    }
    if (bufferStart == 0 && head.empty())
      head.assign(buffer, std::min<size_t>(static_cast<size_t>(n), 4));
    setg(buffer, buffer, buffer + n);
    return traits_type::to_int_type(*gptr());
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override {
    const pos_type failed(off_type(-1));
    if (!(which & std::ios_base::in)) return failed;
    const uint64_t here = getPosition();
    if (dir == std::ios_base::cur && off == 0) return pos_type(off_type(here));
    off_type target;
    if (dir == std::ios_base::beg) {
      target = off;
    } else if (dir == std::ios_base::cur) {
      target = static_cast<off_type>(here) + off;
    } else {
      struct stat st;
      if (!seekable || ::fstat(fd, &st) != 0) return failed;
      target = static_cast<off_type>(st.st_size) + off;
    }
    if (target < 0) return failed;
    const uint64_t to = static_cast<uint64_t>(target);
    const uint64_t bufferEnd =
        bufferStart + static_cast<uint64_t>(egptr() - eback());
    if (to >= bufferStart && to <= bufferEnd) {
      setg(eback(), eback() + (to - bufferStart), egptr());
      return pos_type(target);
    }
    if (seekable) {
      if (::lseek(fd, static_cast<off_t>(to), SEEK_SET) < 0) return failed;
      bufferStart = to;
      setg(buffer, buffer, buffer);
      return pos_type(target);
    }
    if (to < here) return failed;
    for (uint64_t left = to - getPosition(); left > 0;) {
      if (gptr() == egptr() &&
          traits_type::eq_int_type(underflow(), traits_type::eof()))
        return failed;
      const uint64_t step =
          std::min<uint64_t>(left, static_cast<uint64_t>(egptr() - gptr()));
      gbump(static_cast<int>(step));
      left -= step;
    }
    return pos_type(target);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  int fd;
  bool seekable = false;
  char buffer[4096];
  uint64_t bufferStart = 0;  // file offset of buffer[0]
  int error = 0;
  std::string head;
};

// A file descriptor closed when it goes; close() reports the error of an
// explicit close.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }

  int get() const { return fd; }
  bool close() {
    const int r = ::close(fd);
    fd = -1;
    return r == 0;
  }

 private:
  int fd;
};

// Opens `path` for reading. A directory is a file that cannot be opened
// (EISDIR).
int openForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Writes all `size` bytes of `data`; false with errno set when a write fails.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The command file: words are gathered and written out by flush(). When it
// goes without close(), the words gathered are still written, as far as they
// can be, so that a failing collection leaves the words it had decided on.
class CommandFile {
 public:
  CommandFile() = default;
  CommandFile(const CommandFile&) = delete;
  CommandFile& operator=(const CommandFile&) = delete;
  ~CommandFile() {
    if (fd >= 0) {
      flush();
      ::close(fd);
    }
  }

  bool open(const std::string& path) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd >= 0;
  }
  void put(uint32_t word) { putU32(pending, word); }
  bool flush() {
    const bool written = writeAll(fd, pending.data(), pending.size());
    pending.clear();
    return written;
  }
  bool close() {
    const bool flushed = flush();
    const int err = errno;
    const int r = ::close(fd);
    fd = -1;
    if (!flushed) errno = err;
    return flushed && r == 0;
  }

 private:
  int fd = -1;
  std::string pending;
};

// Appends `record` to the saved run data file open as `fd`. When a write
// fails, the file is cut back to its former length, so that it never ends in
// part of a record; false with errno set.
bool appendRecord(int fd, const std::string& record) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (writeAll(fd, record.data(), record.size())) return true;
  const int err = errno;
  if (::ftruncate(fd, st.st_size) != 0) {
    // The error of the write is the one to report.
  }
  errno = err;
  return false;
}

// Identity of an ordinary file. A file replaced by renaming another over it
// is a different file even when its inode number comes round again, since
// the change time moves with the rename; a file already replaced while it
// was being opened has no link left.
struct FileIdentity {
  bool set = false;
  bool replaced = false;
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec changed = {0, 0};

  static FileIdentity of(int fd) {
    FileIdentity id;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      id.set = true;
      id.replaced = st.st_nlink == 0;
      id.device = st.st_dev;
      id.inode = st.st_ino;
      id.changed = st.st_ctim;
    }
    return id;
  }
  bool operator==(const FileIdentity& o) const {
    return set && o.set && device == o.device && inode == o.inode &&
           changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

std::string describeError(int err) { return std::strerror(err); }

// Passing test of one population at the level and threshold of `dsc`: the
// mean is not above 0, or twice the half-width over the mean is not above
// the threshold. A population of one sample has the half-width -1 and so
// passes; the validity flags are not consulted.
bool passes(const Population& p, const MetricDescAvg& dsc) {
  bool valid = false;
  const double m = p.mean(valid);
  const double h = p.confInterval(valid, dsc.CL);
  return !(m > 0 && 2.0 * h / m > dsc.threshold);
}

// The four derived statistics of a distribution measure instance, in the
// order in which they are checked, with the descriptor of each.
struct DerivedStatistic {
  MetricDescAvg MetricDescDst::*descriptor;
  Population& (DstMeasure::*population)(unsigned id);
};
constexpr DerivedStatistic kDerivedStatistics[] = {
    {&MetricDescDst::mean, &DstMeasure::getMeanPopulation},
    {&MetricDescDst::median, &DstMeasure::getMedianPopulation},
    {&MetricDescDst::percentile95, &DstMeasure::getPercentile95Population},
    {&MetricDescDst::percentile99, &DstMeasure::getPercentile99Population},
};

}  // namespace

void Input::failOnFile(const std::string& file, const std::string& cause,
                       int err) {
  failure = file + ": " + cause;
  failureErrno = err;
  throw *this;
}

void Input::failOnSystemError(const std::string& file, const char* what) {
  const int err = errno;
  failOnFile(file, std::string(what) + ": " + describeError(err), err);
}

uint64_t Input::loadSavedRuns(uint64_t& recordsEnd) {
  recordsEnd = 0;
  const std::string path = configuration.getOutputFileName();
  Descriptor fd(openForReading(path));
  if (fd.get() < 0) return 0;
  FdReadBuf buffer(fd.get());
  std::istream is(&buffer);
  try {
    while (readSingleRun(is, nullptr, false, false, nullptr))
      recordsEnd = buffer.getPosition();
  } catch (const Input& e) {
    if (buffer.getError() != 0) {
      errno = buffer.getError();
      failOnSystemError(path, "cannot read");
    }
    const std::string cause =
        e.getFailure().empty() ? "damaged record" : e.getFailure();
    failOnFile(path,
               cause + "; the saved run data file is damaged: repair it first",
               e.getFailureErrno());
  }
  // The reader stopped within a run identifier: what is left is a stray
  // tail. Count all of it.
  while (buffer.sbumpc() != std::char_traits<char>::eof()) {
  }
  if (buffer.getError() != 0) {
    errno = buffer.getError();
    failOnSystemError(path, "cannot read");
  }
  const uint64_t end = buffer.getPosition();
  return end > recordsEnd ? end - recordsEnd : 0;
}

void Input::cutSavedTail(int fd, uint64_t recordsEnd, uint64_t fileSize) {
  const std::string path = configuration.getOutputFileName();
  const std::string oldPath = path + ".old";
  struct stat st;
  if (::fstat(fd, &st) != 0) failOnSystemError(path, "cannot read");
  if (static_cast<uint64_t>(st.st_size) != fileSize)
    failOnFile(path, "changed while the collection was reading it", 0);

  // The copy is complete and on disk before anything is cut.
  Descriptor in(openForReading(path));
  if (in.get() < 0) failOnSystemError(path, "cannot open");
  Descriptor out(
      ::open(oldPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) failOnSystemError(oldPath, "cannot open for writing");
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failOnSystemError(path, "cannot read");
    if (n == 0) break;
    if (!writeAll(out.get(), block, static_cast<size_t>(n)))
      failOnSystemError(oldPath, "cannot write");
  }
  if (::fsync(out.get()) != 0 || !out.close())
    failOnSystemError(oldPath, "cannot write");

  if (::ftruncate(fd, static_cast<off_t>(recordsEnd)) != 0)
    failOnSystemError(path, "cannot cut the stray bytes");
  cutTailBytes = static_cast<unsigned>(fileSize - recordsEnd);
}

void Input::loadData(std::string fileIn, std::string fileOut) {
  cutTailBytes = 0;
  uint64_t recordsEnd = 0;
  const uint64_t stray = loadSavedRuns(recordsEnd);

  CommandFile command;
  if (!command.open(fileOut))
    failOnSystemError(fileOut, "cannot open for writing");
  command.put(static_cast<uint32_t>(runIdentifiers.size()));
  for (uint32_t run : runIdentifiers) command.put(run);
  if (check()) {
    command.put(0);
    if (!command.close()) failOnSystemError(fileOut, "cannot write");
    return;
  }
  command.put(1);
  if (!command.flush()) failOnSystemError(fileOut, "cannot write");

  const std::string savePath = configuration.getOutputFileName();
  Descriptor save(::open(savePath.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (save.get() < 0) failOnSystemError(savePath, "cannot open for appending");
  // Records appended after a stray tail would start at the wrong offset and
  // the next repair would drop every one of them.
  if (stray > 0) cutSavedTail(save.get(), recordsEnd, recordsEnd + stray);

  // An ordinary incoming file is replaced (renamed over) for each run: the
  // file last read, and a file replaced while it was being opened, deliver
  // nothing and are not read.
  FileIdentity lastDelivery;
  for (;;) {
    Descriptor in(openForReading(fileIn));
    if (in.get() < 0) failOnSystemError(fileIn, "cannot open");
    const FileIdentity delivery = FileIdentity::of(in.get());
    if (delivery.replaced || delivery == lastDelivery) continue;

    // The record is read whole before any of it is appended: a delivery cut
    // short leaves the saved run data file as it was.
    FdReadBuf buffer(in.get());
    std::istream is(&buffer);
    std::ostringstream record;
    const size_t held = runIdentifiers.size();
    bool found = false;
    try {
      found = readSingleRun(is, &record, false, false, nullptr);
    } catch (const Input& e) {
      if (buffer.getError() != 0) {
        errno = buffer.getError();
        failOnSystemError(fileIn, "cannot read");
      }
      failOnFile(fileIn,
                 e.getFailure().empty() ? "damaged record" : e.getFailure(),
                 e.getFailureErrno());
    }
    if (buffer.getError() != 0) {
      errno = buffer.getError();
      failOnSystemError(fileIn, "cannot read");
    }
    in.close();
    if (!found) continue;
    lastDelivery = delivery;

    const bool isNew = runIdentifiers.size() > held;
    if (isNew && !appendRecord(save.get(), record.str()))
      failOnSystemError(savePath, "cannot write");
    const bool enough = check();
    if (runObserver) {
      const std::string& head = buffer.getHead();
      runObserver(*this, head.size() == 4 ? getU32(head.data()) : 0, isNew,
                  enough);
    }
    if (enough) break;
    command.put(1);
    if (!command.flush()) failOnSystemError(fileOut, "cannot write");
  }

  command.put(0);
  if (!command.close()) failOnSystemError(fileOut, "cannot write");
  if (!save.close()) failOnSystemError(savePath, "cannot write");
}

bool Input::checkSavedData() {
  uint64_t recordsEnd = 0;
  loadSavedRuns(recordsEnd);
  if (runIdentifiers.size() < 2) return false;
  return checkConfidence();
}

bool Input::check() {
  const size_t n = runIdentifiers.size();
  if (n >= configuration.getMaxReplics()) return true;
  if (n < configuration.getMinReplics()) return false;
  if (n < 2) return false;
  return checkConfidence();
}

bool Input::checkConfidence() {
  for (auto& [name, measure] : metrics.getAvgMeasures()) {
    measure.restartPopulation();
    for (unsigned k = 0, n = measure.getSize(); k < n; ++k) {
      const unsigned instance = measure.getPopulationId();
      bool valid = false;
      MetricDescAvg dsc;
      configuration.getDescAvg(valid, dsc, name, instance);
      if (measure.getValid(instance) && valid && dsc.check &&
          !passes(measure.getPopulation(instance), dsc))
        return false;
      measure.nextPopulation();
    }
    measure.restartPopulation();
  }

  for (auto& [name, measure] : metrics.getDstMeasures()) {
    for (unsigned i : measure.getInstanceIds()) {
      bool valid = false;
      MetricDescDst dsc;
      configuration.getDescDst(valid, dsc, name, i);
      if (!valid) continue;
      if (dsc.pmf.check) {
        for (unsigned h = 0, bins = measure.getSize(i); h < bins; ++h)
          if (!passes(measure.getPopulation(i, h), dsc.pmf)) return false;
      }
      if (dsc.cdf.check) {
        for (unsigned h = 0, bins = measure.getSize(i); h < bins; ++h)
          if (!passes(measure.getPopulationCDF(i, h), dsc.cdf)) return false;
      }
      for (const DerivedStatistic& s : kDerivedStatistics) {
        const MetricDescAvg& d = dsc.*s.descriptor;
        if (d.check && !passes((measure.*s.population)(i), d)) return false;
      }
    }
  }
  return true;
}
