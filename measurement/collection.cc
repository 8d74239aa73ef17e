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
//
// An ordinary incoming run file is read whenever it is not the very file
// read last: a new file renamed over it, even one that another file has
// replaced since it was opened, or the same file written again. Between
// deliveries the collection sleeps until the folder of the incoming run file
// changes, and looks again at most 100 ms later for file systems that do not
// report changes.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "measurement/file_util.h"
#include "measurement/input.h"
#include "measurement/run_record.h"

namespace {

// Longest pause between two looks at an ordinary incoming run file.
constexpr int kLongestPauseMs = 100;
// Longest time-out honoured, in seconds (about 30 years).
constexpr double kLongestTimeout = 1e9;

// The command file: words are gathered and written out by flush(). When it
// goes without close(), the words gathered are still written, as far as they
// can be, so that a failing collection leaves the words it had decided on.
class CommandFile {
 public:
  CommandFile() = default;
  CommandFile(const CommandFile&) = delete;
  CommandFile& operator=(const CommandFile&) = delete;
  ~CommandFile() {
    if (fd.get() >= 0) flush();
  }

  // 0, or the system error.
  int open(const std::string& path) {
    fd.reset(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return fd.get() >= 0 ? 0 : lastError();
  }
  void put(uint32_t word) { putU32(pending, word); }
  // 0, or the system error.
  int flush() {
    const int err = writeAll(fd.get(), pending.data(), pending.size());
    pending.clear();
    return err;
  }
  int close() {
    const int err = flush();
    const int closed = fd.close();
    return err != 0 ? err : closed;
  }

 private:
  Descriptor fd;
  std::string pending;
};

// Appends `record` to the saved run data file open as `fd`. When a write
// fails, the file is cut back to its former length, so that it never ends in
// part of a record. Returns 0, or the system error.
int appendRecord(int fd, const std::string& record) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return lastError();
  const int err = writeAll(fd, record.data(), record.size());
  if (err != 0 && ::ftruncate(fd, st.st_size) != 0) {
    // The error of the write is the one to report.
  }
  return err;
}

// What tells one state of an ordinary file from another: a file renamed
// over it has another inode (and the inode of the file read last cannot
// come round again while it is held open), a file written again in place
// another size or modification time. The change time is left out: renaming
// a file over the one read last, or unlinking it, changes that one's change
// time while its content stays what was read.
struct FileIdentity {
  bool set = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {0, 0};

  static FileIdentity of(const struct stat& st) {
    FileIdentity id;
    id.set = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    return id;
  }
  bool operator==(const FileIdentity& o) const {
    return set && o.set && device == o.device && inode == o.inode &&
           size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

// The incoming run file as the collection waits on it. A named pipe is
// opened as before: the opening itself waits for the simulation. An
// ordinary file is opened whenever it is not the very file read last, and
// waited on between looks without spinning.
class IncomingRunFile {
 public:
  // `timeout` seconds for each delivery; 0 waits for ever.
  IncomingRunFile(const std::string& p, double timeout)
      : path(p), limit(timeout) {
    restartClock();
    // Set before the first look, so that no change after it goes unseen.
    watch.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch.get() >= 0 &&
        ::inotify_add_watch(watch.get(), folderOf(path).c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
      watch.close();
    }
  }

  // The time for the next delivery starts now, and the looks at an ordinary
  // file start again close together.
  void restartClock() {
    // Beyond a few centuries the clock's count would overflow.
    const double seconds = std::min(limit, kLongestTimeout);
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds));
    pauseMs = 1;
  }

  // Opens the next delivery. -1 when it cannot be opened (errno set) or
  // when no delivery came in time (`timedOut` set).
  int next(bool& timedOut) {
    timedOut = false;
    for (;;) {
      // Openings that deliver no record do not hold the time back.
      if (millisecondsLeft() == 0) {
        timedOut = true;
        return -1;
      }
      Descriptor fd(openForReading(path, limit > 0 ? O_NONBLOCK : 0));
      if (fd.get() < 0) return -1;
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return -1;
      if (S_ISFIFO(st.st_mode) && limit > 0 && !writerCame(fd.get())) {
        timedOut = true;
        return -1;
      }
      if (limit > 0) {
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0)
          return -1;
      }
      if (!S_ISREG(st.st_mode)) return fd.release();
      const FileIdentity id = FileIdentity::of(st);
      if (!(id == lastIdentity)) {
        opened = id;
        return fd.release();
      }
      fd.close();
      if (!pause()) {
        timedOut = true;
        return -1;
      }
    }
  }

  // The delivery open as `fd` has been read. An ordinary file is held open
  // until the next one arrives; anything else is closed now, before the
  // next command word: a named pipe still open for reading would take the
  // next delivery's bytes and lose them.
  void wasRead(Descriptor& fd) {
    if (!opened.set) {
      fd.close();
      return;
    }
    lastIdentity = opened;
    opened = FileIdentity();
    held.reset(fd.release());
  }

 private:
  // Milliseconds left for the delivery, rounded up; -1 without a limit.
  int millisecondsLeft() const {
    if (limit <= 0) return -1;
    const auto left = deadline - std::chrono::steady_clock::now();
    const double ms =
        std::chrono::duration<double, std::milli>(left).count();
    if (ms <= 0) return 0;
    return static_cast<int>(std::min(std::ceil(ms), 1e9));
  }

  // Waits until a writer of the named pipe open as `fd` (without blocking)
  // has come, or the time is up (false).
  bool writerCame(int fd) {
    for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      const int n = ::poll(&p, 1, millisecondsLeft());
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return true;  // the read will say what is wrong
    }
  }

  // Waits for a change in the folder or the next look, whichever is first.
  // False when the time for the delivery is up.
  bool pause() {
    int ms = millisecondsLeft();
    if (ms == 0) return false;
    if (ms < 0 || ms > pauseMs) ms = pauseMs;
    pauseMs = std::min(2 * pauseMs, kLongestPauseMs);
    if (watch.get() < 0) {
      const struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
      ::nanosleep(&t, nullptr);
      return true;
    }
    struct pollfd p = {watch.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      // Every change is a reason to look again; what changed is not read.
      char events[4096];
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    }
    return true;
  }

  std::string path;
  double limit;
  std::chrono::steady_clock::time_point deadline;
  Descriptor watch;
  // The ordinary file read last, held open, and its identity when read.
  Descriptor held;
  FileIdentity lastIdentity;
  FileIdentity opened;
  int pauseMs = 1;
};

// "2", "0.5": a number of seconds as the user gave it.
std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

// The test of one population at the level and threshold of `dsc`: it
// passes when the mean is not above 0, or twice the half-width over the
// mean is not above the threshold. A population of one sample has the
// half-width -1 and so passes; the validity flags are not consulted.
CheckedPopulation tested(const std::string& measure, unsigned instance,
                         const char* statistic, int64_t bin,
                         const Population& p, const MetricDescAvg& dsc) {
  CheckedPopulation c;
  c.measure = measure;
  c.instance = instance;
  c.statistic = statistic;
  c.bin = bin;
  c.level = dsc.CL;
  c.threshold = dsc.threshold;
  bool valid = false;
  c.samples = p.getSize();
  c.mean = p.mean(valid);
  c.width = 2.0 * p.confInterval(valid, dsc.CL) / c.mean;
  c.passes = !(c.mean > 0 && c.width > dsc.threshold);
  return c;
}

// The four derived statistics of a distribution measure instance, in the
// order in which they are checked, with the descriptor of each and its
// name in a measure configuration file.
struct DerivedStatistic {
  MetricDescAvg MetricDescDst::*descriptor;
  Population& (DstMeasure::*population)(unsigned id);
  const char* name;
};
constexpr DerivedStatistic kDerivedStatistics[] = {
    {&MetricDescDst::mean, &DstMeasure::getMeanPopulation, "mean"},
    {&MetricDescDst::median, &DstMeasure::getMedianPopulation, "median"},
    {&MetricDescDst::percentile95, &DstMeasure::getPercentile95Population,
     "q95"},
    {&MetricDescDst::percentile99, &DstMeasure::getPercentile99Population,
     "q99"},
};

}  // namespace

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
  } catch (const Input&) {
    if (buffer.getError() != 0) failFile(path, "cannot read", buffer.getError());
    failAbout(path, "; the saved run data file is damaged: repair it first");
  }
  // The reader stopped within a run identifier: what is left is a stray
  // tail. Count all of it.
  while (buffer.sbumpc() != std::char_traits<char>::eof()) {
  }
  if (buffer.getError() != 0) failFile(path, "cannot read", buffer.getError());
  const uint64_t end = buffer.getPosition();
  return end > recordsEnd ? end - recordsEnd : 0;
}

bool Input::readDelivery(int fd, const std::string& fileIn,
                         std::string& record, uint32_t& run) {
  FdReadBuf buffer(fd);
  std::istream is(&buffer);
  std::ostringstream copy;
  bool found = false;
  try {
    found = readSingleRun(is, &copy, false, false, nullptr);
  } catch (const Input&) {
    if (buffer.getError() != 0)
      failFile(fileIn, "cannot read", buffer.getError());
    failAbout(fileIn);
  }
  if (buffer.getError() != 0) failFile(fileIn, "cannot read", buffer.getError());
  record = copy.str();
  const std::string& head = buffer.getHead();
  run = head.size() == kRecordIdSize ? getU32(head.data()) : 0;
  return found;
}

void Input::loadData(std::string fileIn, std::string fileOut) {
  cutTailBytes = 0;
  uint64_t recordsEnd = 0;
  const uint64_t stray = loadSavedRuns(recordsEnd);

  CommandFile command;
  if (const int err = command.open(fileOut); err != 0)
    failFile(fileOut, "cannot open for writing", err);
  command.put(static_cast<uint32_t>(runIdentifiers.size()));
  for (uint32_t run : runIdentifiers) command.put(run);
  if (check()) {
    command.put(0);
    if (const int err = command.close(); err != 0)
      failFile(fileOut, "cannot write", err);
    return;
  }
  command.put(1);
  if (const int err = command.flush(); err != 0)
    failFile(fileOut, "cannot write", err);

  const std::string savePath = configuration.getOutputFileName();
  Descriptor save(::open(savePath.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (save.get() < 0) failFile(savePath, "cannot open for appending", errno);
  // Records appended after a stray tail would start at the wrong offset and
  // the next repair would drop every one of them.
  if (stray > 0) cutSavedTail(save.get(), recordsEnd, recordsEnd + stray);

  IncomingRunFile incoming(fileIn, deliveryTimeout);
  for (;;) {
    bool timedOut = false;
    Descriptor in(incoming.next(timedOut));
    if (timedOut) {
      failure = fileIn + ": no run delivered within " +
                seconds(deliveryTimeout) + " s";
      failureErrno = ETIMEDOUT;
      throw *this;
    }
    if (in.get() < 0) failFile(fileIn, "cannot open", errno);

    // The record is read whole before any of it is appended: a delivery cut
    // short leaves the saved run data file as it was.
    const size_t held = runIdentifiers.size();
    std::string record;
    uint32_t run = 0;
    const bool found = readDelivery(in.get(), fileIn, record, run);
    incoming.wasRead(in);
    if (!found) continue;
    incoming.restartClock();

    const bool isNew = runIdentifiers.size() > held;
    if (isNew) {
      if (const int err = appendRecord(save.get(), record); err != 0)
        failFile(savePath, "cannot write", err);
    }
    const bool enough = check();
    if (runObserver) runObserver(*this, run, isNew, enough);
    if (enough) break;
    command.put(1);
    if (const int err = command.flush(); err != 0)
      failFile(fileOut, "cannot write", err);
  }

  command.put(0);
  if (const int err = command.close(); err != 0)
    failFile(fileOut, "cannot write", err);
  if (const int err = save.close(); err != 0)
    failFile(savePath, "cannot write", err);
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
  return walkChecks([](const CheckedPopulation& c) { return c.passes; });
}

std::vector<CheckedPopulation> Input::checkedPopulations() {
  std::vector<CheckedPopulation> all;
  walkChecks([&](const CheckedPopulation& c) {
    all.push_back(c);
    return true;
  });
  return all;
}

bool Input::walkChecks(
    const std::function<bool(const CheckedPopulation&)>& visit) {
  for (auto& [name, measure] : metrics.getAvgMeasures()) {
    measure.restartPopulation();
    for (unsigned k = 0, n = measure.getSize(); k < n; ++k) {
      const unsigned instance = measure.getPopulationId();
      bool valid = false;
      MetricDescAvg dsc;
      configuration.getDescAvg(valid, dsc, name, instance);
      if (measure.getValid(instance) && valid && dsc.check &&
          !visit(tested(name, instance, nullptr, -1,
                        measure.getPopulation(instance), dsc)))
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
          if (!visit(tested(name, i, "pmf", h, measure.getPopulation(i, h),
                            dsc.pmf)))
            return false;
      }
      if (dsc.cdf.check) {
        for (unsigned h = 0, bins = measure.getSize(i); h < bins; ++h)
          if (!visit(tested(name, i, "cdf", h, measure.getPopulationCDF(i, h),
                            dsc.cdf)))
            return false;
      }
      for (const DerivedStatistic& s : kDerivedStatistics) {
        const MetricDescAvg& d = dsc.*s.descriptor;
        if (d.check &&
            !visit(tested(name, i, s.name, -1, (measure.*s.population)(i), d)))
          return false;
      }
    }
  }
  return true;
}
