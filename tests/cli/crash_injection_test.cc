// A collection killed at any moment keeps every run it had completely
// appended, byte for byte, and nothing else: no part of a run that was
// arriving, no run twice. The test plays the simulation side over the two
// named pipes, so that it knows how far each delivery got: it delivers a run
// record a byte at a time, waits until `varanto-runs collect` has read
// those bytes, and kills it with SIGKILL. A run counts as appended once the
// collection has asked for the next one. The saved file must then load
// through the repair with nothing to repair, and a new collection, against
// the stand-in simulation program, must resume from it.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::fileExists;
using testing_support::readFile;
using testing_support::readWord;
using testing_support::TempDir;
using testing_support::writeFile;

// Seconds one kill point may take before the alarm ends the test process.
constexpr unsigned kWatchdogSeconds = 30;

struct Delivery {
  uint32_t id;
  std::string bytes;
};

// The run held before the collection starts, and the runs delivered to it
// in order: a run with both kinds of entry, a run already held (with other
// samples), and the smallest run, of no entries.
const Delivery kHeld = {
    1, RunRecordWriter(1).addAvg("delay", {{0, 10.0}}).bytes()};
const std::vector<Delivery> kDeliveries = {
    {2, RunRecordWriter(2)
            .addAvg("delay", {{0, 11.0}})
            .addDst("size", 0.5, 0.0, {{0, {0.25, 0.75}}})
            .bytes()},
    {1, RunRecordWriter(1).addAvg("delay", {{0, 99.0}}).bytes()},
    {3, RunRecordWriter(3).bytes()},
};

bool writeAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Where the collection is killed: during delivery `delivery`, after `bytes`
// bytes of its record have been read; with `closed`, after the incoming
// pipe was closed behind the whole record as well.
struct KillPoint {
  size_t delivery;
  size_t bytes;
  bool closed;
};

class CrashInjectionTest : public testing::Test {
 protected:
  void SetUp() override {
    // A collection killed early turns a later write to it into EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
  }

  // Runs a collection of up to 100 runs over named pipes and kills it at
  // `at`. Returns the saved run data file's bytes that must be there: those
  // of the runs appended before the kill; `maybe` gets those of a run that
  // arrived whole but may or may not have been appended by then.
  std::string collectAndKill(const TempDir& dir, const KillPoint& at,
                             std::string& maybe) {
    maybe.clear();
    std::string appended = kHeld.bytes;
    writeFile(dir.file("runs.dat"), appended);
    writeFile(dir.file("conf"), "save runs.dat minruns 100 maxruns 100\n");
    EXPECT_EQ(::mkfifo(dir.file("cmd").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(dir.file("in").c_str(), 0600), 0);

    ChildOptions options;
    options.cwd = dir.path();
    Child collection({VARANTO_RUNS_BIN, "collect", "conf", "in", "cmd"},
                     options);
    ::alarm(kWatchdogSeconds);
    const int command = ::open(dir.file("cmd").c_str(), O_RDONLY);
    EXPECT_GE(command, 0);
    uint32_t count = 0;
    uint32_t held = 0;
    EXPECT_TRUE(readWord(command, count) && readWord(command, held));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(held, kHeld.id);

    std::set<uint32_t> runs = {kHeld.id};
    for (size_t d = 0; d <= at.delivery; ++d) {
      // A request for a run acknowledges the run before it.
      uint32_t word = 0;
      EXPECT_TRUE(readWord(command, word));
      EXPECT_EQ(word, 1u);
      const Delivery& run = kDeliveries[d];
      const bool isNew = runs.insert(run.id).second;
      const int in = ::open(dir.file("in").c_str(), O_WRONLY);
      EXPECT_GE(in, 0);
      if (d < at.delivery) {
        EXPECT_TRUE(writeAll(in, run.bytes));
        ::close(in);
        if (isNew) appended += run.bytes;
        continue;
      }
      EXPECT_TRUE(writeAll(in, run.bytes.substr(0, at.bytes)));
      if (at.closed) {
        ::close(in);
      } else {
        // Until the collection has read what was delivered.
        int unread = 1;
        while (unread > 0 && ::ioctl(in, FIONREAD, &unread) == 0) {
        }
      }
      collection.kill(SIGKILL);
      EXPECT_EQ(collection.finish().status, 128 + SIGKILL);
      if (!at.closed) ::close(in);
      if (isNew && at.bytes == run.bytes.size()) maybe = run.bytes;
    }
    ::close(command);
    ::alarm(0);
    return appended;
  }

  // Collects one more run with the stand-in simulation program over the
  // same pipes; the saved file must grow by exactly the run it delivered.
  void expectResumes(const TempDir& dir, const std::string& saved,
                     size_t runsHeld) {
    const std::string wanted = std::to_string(runsHeld + 1);
    writeFile(dir.file("conf"),
              "save runs.dat minruns " + wanted + " maxruns " + wanted + "\n");
    ChildOptions options;
    options.cwd = dir.path();
    Child simulation({VARANTO_SIM_BIN, "-l", "log", "cmd", "in"}, options);
    Child collection({VARANTO_RUNS_BIN, "collect", "conf", "in", "cmd"},
                     options);
    EXPECT_EQ(collection.finish().status, 0);
    EXPECT_EQ(simulation.finish().status, 0);
    const std::string delivered = readFile(dir.file("log"));
    EXPECT_FALSE(delivered.empty());
    EXPECT_EQ(readFile(dir.file("runs.dat")), saved + delivered);
  }
};

TEST_F(CrashInjectionTest, KilledCollectionKeepsExactlyTheRunsAppended) {
  std::vector<KillPoint> points;
  for (size_t d = 0; d < kDeliveries.size(); ++d) {
    for (size_t b = 0; b <= kDeliveries[d].bytes.size(); ++b) {
      points.push_back({d, b, false});
    }
    points.push_back({d, kDeliveries[d].bytes.size(), true});
  }
  for (const KillPoint& at : points) {
    SCOPED_TRACE("delivery " + std::to_string(at.delivery) + ", " +
                 std::to_string(at.bytes) + " bytes" +
                 (at.closed ? ", closed" : ""));
    TempDir dir;
    std::string maybe;
    const std::string appended = collectAndKill(dir, at, maybe);
    if (HasFatalFailure()) return;

    const std::string saved = readFile(dir.file("runs.dat"));
    if (maybe.empty() || saved.size() == appended.size()) {
      EXPECT_EQ(saved, appended);
    } else {
      EXPECT_EQ(saved, appended + maybe);
    }
    EXPECT_FALSE(fileExists(dir.file("runs.dat.old")));

    // Sound: the repair finds nothing to repair and changes nothing.
    Configuration configuration;
    Metrics metrics;
    Input input(configuration, metrics);
    EXPECT_TRUE(input.recoverData(dir.file("runs.dat"), true, nullptr));
    EXPECT_EQ(readFile(dir.file("runs.dat")), saved);
    EXPECT_FALSE(fileExists(dir.file("runs.dat.old")));

    // Within a delivery, the saved file is the same at every kill point
    // but the last: resuming from the first and the last is enough.
    if (at.bytes == 0 || at.bytes == kDeliveries[at.delivery].bytes.size()) {
      expectResumes(dir, saved, input.getRunIdentifiers().size());
    }
    if (HasFailure()) return;  // one kill point's account is enough
  }
}

}  // namespace
