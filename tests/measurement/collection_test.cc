// The run collection talks to a simulation program through a command file
// and an incoming run file. Every test that can wait on a named pipe runs
// the collection and the simulation side in child processes, each armed with
// an alarm, so that a stalled conversation fails instead of hanging.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::fileExists;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// A child process still running after this many seconds is ended by its
// alarm.
constexpr unsigned kWatchdogSeconds = 60;

// Words of a command file.
std::string words(const std::vector<uint32_t>& ws) {
  std::string bytes;
  for (uint32_t w : ws) putU32(bytes, w);
  return bytes;
}

// A run record with one sample of delay, instance 0.
std::string run(uint32_t id, double delay) {
  return RunRecordWriter(id).addAvg("delay", {{0, delay}}).bytes();
}

// Writes `bytes` to `fd` whole; false on an error.
bool writeAllTo(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Starts `body` in a child process that exits with its result; the alarm
// ends the child, also after an exec, once the watchdog time is up.
pid_t startChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kWatchdogSeconds);
    std::signal(SIGPIPE, SIG_IGN);
    ::_exit(body());
  }
  EXPECT_GT(pid, 0) << "fork failed";
  return pid;
}

// Exit status of the child `pid`, or 128 + the signal that ended it.
int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t startProgram(const std::vector<std::string>& argv) {
  return startChild([argv] {
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.data()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    return 127;
  });
}

// How a collection ended, as far as the Input tells.
struct Outcome {
  bool completed = false;
  unsigned cutTailBytes = 0;
  size_t runsHeld = 0;
  size_t delaySamples = 0;  // samples stored for delay, instance 0
  int failureErrno = 0;
  std::string failure;
};

// The run identifiers of the records in `bytes`, ascending.
std::vector<uint32_t> runIdentifiersOf(const std::string& bytes) {
  Configuration conf;
  Metrics metrics;
  Input input(conf, metrics);
  std::istringstream is(bytes);
  while (input.readSingleRun(is, nullptr, true, false, nullptr)) {
  }
  return {input.getRunIdentifiers().begin(), input.getRunIdentifiers().end()};
}

// The simulation side of a script: reads the command file open as `fd` and,
// for the n-th command word 1, hands every string of script[n] to
// `deliver`. Copies what it reads to `transcript`. Returns 0 after the word
// 0, 3 after a word 1 beyond the script, 4 when the command file ends first,
// 5 when a delivery fails.
int followScript(int fd, const std::vector<std::vector<std::string>>& script,
                 const std::function<bool(const std::string&)>& deliver,
                 const std::string& transcript) {
  std::string heard;
  const auto nextWord = [&](uint32_t& w) {
    char b[4];
    for (size_t have = 0; have < sizeof b;) {
      const ssize_t n = ::read(fd, b + have, sizeof b - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      heard.append(b + have, static_cast<size_t>(n));
      have += static_cast<size_t>(n);
    }
    w = getU32(b);
    return true;
  };
  int status = 4;
  uint32_t count = 0;
  uint32_t w = 0;
  bool reading = nextWord(count);
  for (uint32_t i = 0; reading && i < count; ++i) reading = nextWord(w);
  for (size_t step = 0; reading && nextWord(w);) {
    if (w == 0) {
      status = 0;
      break;
    }
    if (step == script.size()) {
      status = 3;
      break;
    }
    for (const std::string& delivery : script[step]) {
      if (!deliver(delivery)) return 5;
    }
    ++step;
  }
  std::ofstream t(transcript, std::ios::binary);
  t << heard;
  return t.good() ? status : 1;
}

// One study's files: a measure configuration file naming the saved run data
// file, the command file, the incoming run file, and what the simulation
// side leaves for the test to look at.
struct Study {
  TempDir dir;
  const std::string conf = dir.file("conf");
  const std::string saved = dir.file("runs.dat");
  const std::string cmd = dir.file("cmd");
  const std::string in = dir.file("in");
  const std::string transcript = dir.file("transcript");
  const std::string result = dir.file("result");

  // The configuration: the saved run data file, then `entries`.
  void configure(const std::string& entries) const {
    writeFile(conf, "save " + saved + "\n" + entries + "\n");
  }

  void makePipes() const {
    ASSERT_EQ(::mkfifo(cmd.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  }

  // Runs the collection; `fileSizeLimit`, when not 0, caps the size of the
  // files it writes. Only for set-ups where nothing waits, or in a child.
  Outcome collect(const std::string& fileIn, const std::string& fileOut,
                  rlim_t fileSizeLimit = 0) const {
    Configuration c;
    c.parse(conf);
    Metrics metrics;
    Input input(c, metrics);
    struct rlimit original;
    ::getrlimit(RLIMIT_FSIZE, &original);
    if (fileSizeLimit > 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = original;
      limit.rlim_cur = fileSizeLimit;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    Outcome o;
    try {
      input.loadData(fileIn, fileOut);
      o.completed = true;
      o.cutTailBytes = input.getCutTailBytes();
    } catch (const Input& e) {
      o.failure = e.getFailure();
      o.failureErrno = e.getFailureErrno();
      o.cutTailBytes = e.getCutTailBytes();
    }
    ::setrlimit(RLIMIT_FSIZE, &original);
    o.runsHeld = input.getRunIdentifiers().size();
    auto delay = metrics.getAvgMeasures().find("delay");
    if (delay != metrics.getAvgMeasures().end() && delay->second.getValid(0))
      o.delaySamples = delay->second.getPopulation(0).getSize();
    return o;
  }

  // Runs the collection on the study's two files in a child process, which
  // leaves its outcome in the result file.
  pid_t startCollection(rlim_t fileSizeLimit = 0) const {
    return startChild([this, fileSizeLimit] {
      const Outcome o = collect(in, cmd, fileSizeLimit);
      std::ofstream out(result);
      out << o.completed << ' ' << o.cutTailBytes << ' ' << o.runsHeld << ' '
          << o.delaySamples << ' ' << o.failureErrno << '\n'
          << o.failure;
      out.close();
      return out.good() ? 0 : 1;
    });
  }

  Outcome finishCollection(pid_t pid) const {
    EXPECT_EQ(waitChild(pid), 0) << "the collection did not end normally";
    Outcome o;
    std::istringstream is(readFile(result));
    is >> o.completed >> o.cutTailBytes >> o.runsHeld >> o.delaySamples >>
        o.failureErrno;
    is.ignore(1);
    std::getline(is, o.failure, '\0');
    return o;
  }

  // A simulation side that follows a script: for the n-th command word 1 it
  // opens the incoming run file once for every string of script[n] and
  // writes that string. It copies what it reads from the command file to the
  // transcript and ends with 0 after the word 0, 3 after a word 1 beyond the
  // script, 4 when the command file ends first.
  pid_t startFakeSimulation(
      const std::vector<std::vector<std::string>>& script) const {
    return startChild([this, script] {
      const int fd = ::open(cmd.c_str(), O_RDONLY);
      if (fd < 0) return 2;
      return followScript(
          fd, script,
          [this](const std::string& delivery) {
            const int out = ::open(in.c_str(), O_WRONLY);
            return out >= 0 && writeAllTo(out, delivery) && ::close(out) == 0;
          },
          transcript);
    });
  }
};

// The first watch of a new inotify descriptor.
constexpr int kFirstWatch = 1;

// An inotify descriptor watching the file now at `path` for its opening,
// with the watch kFirstWatch.
int watchOpening(const std::string& path) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::inotify_add_watch(fd, path.c_str(), IN_OPEN), kFirstWatch);
  return fd;
}

// A simulation side over an ordinary incoming run file and a command file
// that is a named pipe: for the n-th command word 1 it puts every string of
// script[n] in place in turn, each by renaming a new file over the incoming
// run file. It never replaces a file before the collection has opened it,
// else a delivery could vanish unread: `opened`, an inotify descriptor that
// the test watches the incoming run file with before either side starts,
// tells it. Ends like followScript.
pid_t startFileSimulation(const Study& s, int opened,
                          const std::vector<std::vector<std::string>>& script) {
  return startChild([&s, opened, script] {
    const int fd = ::open(s.cmd.c_str(), O_RDONLY);
    if (fd < 0) return 2;
    // Waits for an opening of the file now in place (watched as `current`;
    // the collection opens earlier files again when it looks for a new one),
    // then puts `bytes` in its place, watched in turn.
    int current = kFirstWatch;
    const auto place = [&](const std::string& bytes) {
      for (bool seen = false; !seen;) {
        alignas(struct inotify_event) char events[4096];
        const ssize_t n = ::read(opened, events, sizeof events);
        if (n <= 0) return false;
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<struct inotify_event*>(events + at);
          seen = seen || e->wd == current;
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
      }
      const std::string temp = s.in + ".new";
      writeFile(temp, bytes);
      current = ::inotify_add_watch(opened, temp.c_str(), IN_OPEN);
      return current >= 0 && ::rename(temp.c_str(), s.in.c_str()) == 0;
    };
    return followScript(fd, script, place, s.transcript);
  });
}

// A delivery that the simulation replaces by an empty file as soon as the
// collection has opened it has no name left when it is read: it is read all
// the same, and the empty file after it asks for nothing. A record left in
// the incoming run file by an earlier collection is read as a run already
// held, which costs one more command word and nothing else.
TEST(CollectionTest, OrdinaryFileReplacedRightAfterEachDeliveryLosesNoRun) {
  const std::string r5 = run(5, 10.0);
  const std::string r6 = run(6, 11.0);
  const std::string r7 = run(7, 12.0);
  const std::string r8 = run(8, 13.0);
  struct Case {
    const char* name;
    std::string saved;
    std::string incoming;  // left from before
    std::vector<std::vector<std::string>> script;
    std::vector<uint32_t> expectedWords;
    std::string expectedSaved;
  };
  const Case cases[] = {
      {"each delivery replaced by an empty file",
       "",
       "",
       {{r5, ""}, {r6, ""}, {r7}},
       {0, 1, 1, 1, 0},
       r5 + r6 + r7},
      {"a stale record in the incoming run file",
       r5,
       r5,
       // The run asked for by the word after the stale record is left
       // unread in the incoming run file when the collection ends.
       {{r6, ""}, {r7}, {r8}},
       {1, 5, 1, 1, 1, 0},
       r5 + r6 + r7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Study s;
    ASSERT_EQ(::mkfifo(s.cmd.c_str(), 0600), 0);
    s.configure("maxruns 3 s delay 0 check 0.95 0.0001");
    if (!c.saved.empty()) writeFile(s.saved, c.saved);
    writeFile(s.in, c.incoming);
    const int opened = watchOpening(s.in);
    const pid_t simulation = startFileSimulation(s, opened, c.script);
    const Outcome o = s.finishCollection(s.startCollection());
    EXPECT_EQ(waitChild(simulation), 0);
    ::close(opened);

    EXPECT_TRUE(o.completed) << o.failure;
    EXPECT_EQ(readFile(s.transcript), words(c.expectedWords));
    EXPECT_EQ(readFile(s.saved), c.expectedSaved);
    EXPECT_EQ(o.runsHeld, 3u);
    EXPECT_EQ(o.delaySamples, 3u);
  }
}

TEST(CollectionTest, NoRunIsWantedWhenTheMaximumIsZero) {
  const std::string held = run(9, 1.0) + run(4, 2.0);
  struct Case {
    const char* name;
    bool savedExists;
    std::string savedBytes;
    std::vector<uint32_t> expectedWords;
  };
  const Case cases[] = {
      {"no saved run data file", false, "", {0, 0}},
      {"two saved runs", true, held, {2, 4, 9, 0}},
      {"two saved runs and stray bytes", true, held + "\x01\x02", {2, 4, 9, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Study s;
    s.configure("");
    if (c.savedExists) writeFile(s.saved, c.savedBytes);

    const Outcome o = s.collect(s.in, s.cmd);
    EXPECT_TRUE(o.completed) << o.failure;
    EXPECT_EQ(readFile(s.cmd), words(c.expectedWords));
    // Nothing is appended, cut or created.
    EXPECT_EQ(fileExists(s.saved), c.savedExists);
    if (c.savedExists) {
      EXPECT_EQ(readFile(s.saved), c.savedBytes);
    }
    EXPECT_FALSE(fileExists(s.saved + ".old"));
    EXPECT_FALSE(fileExists(s.in));
    EXPECT_EQ(o.cutTailBytes, 0u);
  }
}

TEST(CollectionTest, MinimumTwoMaximumThreeAsksUntilTheCheckDecides) {
  const std::string r1 = run(1, 10.0);
  const std::string r2 = run(2, 11.0);
  const std::string r3 = run(3, 12.0);
  struct Case {
    const char* name;
    const char* threshold;
    std::vector<uint32_t> expectedWords;
    std::string expectedSaved;
  };
  const Case cases[] = {
      {"precise after two runs", "1000", {0, 1, 1, 0}, r1 + r2},
      {"never precise", "0.0001", {0, 1, 1, 1, 0}, r1 + r2 + r3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Study s;
    s.makePipes();
    s.configure(std::string("minruns 2 maxruns 3 s delay 0 check 0.95 ") +
                c.threshold);
    const pid_t simulation = s.startFakeSimulation({{r1}, {r2}, {r3}});
    const Outcome o = s.finishCollection(s.startCollection());
    EXPECT_EQ(waitChild(simulation), 0);

    EXPECT_TRUE(o.completed) << o.failure;
    EXPECT_EQ(readFile(s.transcript), words(c.expectedWords));
    EXPECT_EQ(readFile(s.saved), c.expectedSaved);
  }
}

TEST(CollectionTest, RunAlreadyHeldIsNeitherStoredNorAppended) {
  Study s;
  s.makePipes();
  s.configure("maxruns 3 s delay 0 check 0.95 0.0001");
  const std::string r5 = run(5, 10.0);
  const std::string r6 = run(6, 11.0);
  const std::string r7 = run(7, 12.0);
  writeFile(s.saved, r5);
  // Run 5 again with another sample; an opening that delivers nothing.
  const pid_t simulation =
      s.startFakeSimulation({{run(5, 99.0)}, {"", r6}, {r7}});
  const Outcome o = s.finishCollection(s.startCollection());
  EXPECT_EQ(waitChild(simulation), 0);

  EXPECT_TRUE(o.completed) << o.failure;
  // The repeated run 5 gets another 1; the empty opening gets no word.
  EXPECT_EQ(readFile(s.transcript), words({1, 5, 1, 1, 1, 0}));
  EXPECT_EQ(readFile(s.saved), r5 + r6 + r7);
  EXPECT_EQ(o.runsHeld, 3u);
  EXPECT_EQ(o.delaySamples, 3u);
}

TEST(CollectionTest, DeliveryCutShortLeavesTheSavedFileAsItWas) {
  const std::string r1 = run(1, 10.0);
  const std::string r2 = run(2, 11.0);
  const std::string r3 = run(3, 12.0);
  for (size_t cut : {size_t{4}, size_t{13}, r3.size() - 1}) {
    SCOPED_TRACE("delivery cut after " + std::to_string(cut) + " bytes");
    Study s;
    s.makePipes();
    s.configure("maxruns 5 s delay 0 check 0.95 0.0001");
    writeFile(s.saved, r1);
    const pid_t simulation = s.startFakeSimulation({{r2}, {r3.substr(0, cut)}});
    const Outcome o = s.finishCollection(s.startCollection());
    // The command file ends without the word 0.
    EXPECT_EQ(waitChild(simulation), 4);

    EXPECT_FALSE(o.completed);
    EXPECT_EQ(o.failure, s.in + ": cut record at byte offset 0");
    EXPECT_EQ(o.failureErrno, 0);
    EXPECT_EQ(readFile(s.saved), r1 + r2);
    EXPECT_EQ(readFile(s.transcript), words({1, 1, 1, 1}));
  }
}

TEST(CollectionTest, StrayBytesAreCutBeforeTheFirstRunIsAppended) {
  const std::string r1 = run(1, 10.0);
  const std::string r2 = run(2, 11.0);
  for (const std::string stray : {"\x07", "\x07\x08", "\x07\x08\x09"}) {
    SCOPED_TRACE(std::to_string(stray.size()) + " stray bytes");
    Study s;
    s.makePipes();
    s.configure("maxruns 2");
    writeFile(s.saved, r1 + stray);
    const pid_t simulation = s.startFakeSimulation({{r2}});
    const Outcome o = s.finishCollection(s.startCollection());
    EXPECT_EQ(waitChild(simulation), 0);

    EXPECT_TRUE(o.completed) << o.failure;
    EXPECT_EQ(o.cutTailBytes, stray.size());
    EXPECT_EQ(readFile(s.saved + ".old"), r1 + stray);
    EXPECT_EQ(readFile(s.saved), r1 + r2);
    EXPECT_EQ(readFile(s.transcript), words({1, 1, 1, 0}));
  }
}

TEST(CollectionTest, StrayBytesStayWhenTheirCopyCannotBeMade) {
  Study s;
  s.configure("maxruns 2");
  const std::string before = run(1, 10.0) + "\x07";
  writeFile(s.saved, before);
  ASSERT_EQ(::mkdir((s.saved + ".old").c_str(), 0700), 0);

  const Outcome o = s.collect(s.in, s.cmd);
  EXPECT_FALSE(o.completed);
  EXPECT_EQ(o.failure, s.saved + ".old: cannot open for writing: " +
                           std::strerror(EISDIR));
  EXPECT_EQ(o.failureErrno, EISDIR);
  EXPECT_EQ(o.cutTailBytes, 0u);
  EXPECT_EQ(readFile(s.saved), before);
  EXPECT_EQ(readFile(s.cmd), words({1, 1, 1}));
}

TEST(CollectionTest, DamagedSavedFileIsNotExtended) {
  Study s;
  s.configure("maxruns 2");
  const std::string r1 = run(1, 10.0);
  const std::string damaged = r1 + run(2, 11.0).substr(0, 10);
  writeFile(s.saved, damaged);

  const Outcome o = s.collect(s.in, s.cmd);
  EXPECT_FALSE(o.completed);
  EXPECT_EQ(o.failure, s.saved + ": cut record at byte offset " +
                           std::to_string(r1.size()) +
                           "; the saved run data file is damaged: repair it "
                           "first");
  EXPECT_EQ(readFile(s.saved), damaged);
  EXPECT_FALSE(fileExists(s.cmd));
}

TEST(CollectionTest, DirectoriesAreFilesThatCannotBeOpened) {
  enum Which { kSaved, kIncoming, kCommand };
  struct Case {
    const char* name;
    Which directory;
    const char* entries;
    bool completed;
    const char* cause;  // after the path
    std::vector<uint32_t> expectedWords;
  };
  const Case cases[] = {
      {"saved run data file, no run wanted", kSaved, "", true, "", {0, 0}},
      {"saved run data file, a run wanted",
       kSaved,
       "maxruns 1",
       false,
       ": cannot open for appending: ",
       {0, 1}},
      {"incoming run file",
       kIncoming,
       "maxruns 1",
       false,
       ": cannot open: ",
       {0, 1}},
      {"command file", kCommand, "", false, ": cannot open for writing: ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Study s;
    s.configure(c.entries);
    const std::string& directory = c.directory == kSaved      ? s.saved
                                   : c.directory == kIncoming ? s.in
                                                              : s.cmd;
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);

    const Outcome o = s.collect(s.in, s.cmd);
    EXPECT_EQ(o.completed, c.completed) << o.failure;
    if (!c.completed) {
      EXPECT_EQ(o.failure, directory + c.cause + std::strerror(EISDIR));
      EXPECT_EQ(o.failureErrno, EISDIR);
    }
    if (c.directory != kCommand) {
      EXPECT_EQ(readFile(s.cmd), words(c.expectedWords));
    }
  }
}

TEST(CollectionTest, WriteErrorOnTheCommandFileIsAFailure) {
  Study s;
  s.configure("");
  const Outcome o = s.collect(s.in, "/dev/full");
  EXPECT_FALSE(o.completed);
  EXPECT_EQ(o.failure,
            std::string("/dev/full: cannot write: ") + std::strerror(ENOSPC));
  EXPECT_EQ(o.failureErrno, ENOSPC);
}

TEST(CollectionTest, WriteErrorOnTheSavedFileLeavesItAsItWas) {
  Study s;
  s.makePipes();
  s.configure("maxruns 2");
  const std::string r1 = run(1, 10.0);
  writeFile(s.saved, r1);
  const pid_t simulation = s.startFakeSimulation({{run(2, 11.0)}});
  // Room for a few bytes of the new record, not for all of it.
  const Outcome o = s.finishCollection(s.startCollection(r1.size() + 10));
  EXPECT_EQ(waitChild(simulation), 4);

  EXPECT_FALSE(o.completed);
  EXPECT_EQ(o.failure, s.saved + ": cannot write: " + std::strerror(EFBIG));
  EXPECT_EQ(o.failureErrno, EFBIG);
  EXPECT_EQ(readFile(s.saved), r1);
  EXPECT_EQ(readFile(s.transcript), words({1, 1, 1}));
}

// check() after each record of `bytes` is read, as the collection calls it.
std::vector<bool> checksAfterEachRun(const std::string& confPath,
                                     const std::string& bytes) {
  Configuration conf;
  conf.parse(confPath);
  Metrics metrics;
  Input input(conf, metrics);
  std::istringstream is(bytes);
  std::vector<bool> checks;
  while (input.readSingleRun(is, nullptr, false, false, nullptr))
    checks.push_back(input.check());
  return checks;
}

// Expects that a collection that started with `held` runs stopped at the
// first run after which the check passed.
void expectStoppedWhenTheCheckPassed(const std::vector<bool>& checks,
                                     size_t held) {
  ASSERT_GT(checks.size(), held);
  EXPECT_TRUE(checks.back());
  for (size_t i = held; i + 1 < checks.size(); ++i)
    EXPECT_FALSE(checks[i]) << "the check passed after run " << i + 1;
}

// The command words of a collection that started with `held` and received
// `received` runs, each wanted.
std::string conversation(const std::vector<uint32_t>& held, size_t received) {
  std::vector<uint32_t> ws{static_cast<uint32_t>(held.size())};
  ws.insert(ws.end(), held.begin(), held.end());
  ws.insert(ws.end(), received, 1);
  ws.push_back(0);
  return words(ws);
}

TEST(CollectionTest, CollectsFromTheStandInSimulationOverNamedPipes) {
  Study s;
  s.makePipes();
  const std::string check = "maxruns 50 s delay 0 check 0.95 0.02";
  s.configure("minruns 2 " + check);
  const std::string log = s.dir.file("log");
  const std::vector<std::string> sim = {
      VARANTO_SIM_BIN, "-m", "10", "-s",  "0.1", "-r", "7", "-t",
      s.transcript,    "-l", log,  s.cmd, s.in};

  pid_t simulation = startProgram(sim);
  Outcome o = s.finishCollection(s.startCollection());
  ASSERT_EQ(waitChild(simulation), 0);
  ASSERT_TRUE(o.completed) << o.failure;
  const std::string first = readFile(s.saved);
  EXPECT_EQ(first, readFile(log));
  const std::vector<uint32_t> firstIds = runIdentifiersOf(first);
  const size_t n = firstIds.size();
  expectStoppedWhenTheCheckPassed(checksAfterEachRun(s.conf, first), 0);
  EXPECT_LT(n, 50u);
  EXPECT_EQ(readFile(s.transcript), conversation({}, n));

  // A second collection asks for two more runs than the first one held.
  s.configure("minruns " + std::to_string(n + 2) + " " + check);
  simulation = startProgram(sim);
  o = s.finishCollection(s.startCollection());
  ASSERT_EQ(waitChild(simulation), 0);
  ASSERT_TRUE(o.completed) << o.failure;
  const std::string delivered = readFile(log);
  const std::string second = readFile(s.saved);
  EXPECT_EQ(second, first + delivered);
  const size_t added = runIdentifiersOf(delivered).size();
  EXPECT_GE(added, 2u);
  EXPECT_EQ(runIdentifiersOf(second).size(), n + added);
  expectStoppedWhenTheCheckPassed(checksAfterEachRun(s.conf, second), n);
  EXPECT_EQ(readFile(s.transcript), conversation(firstIds, added));
}

TEST(CollectionTest, CollectsThroughOrdinaryFilesReplacedAtomically) {
  Study s;
  s.configure("minruns 3 maxruns 50 s delay 0 check 0.95 0.02");
  // The incoming file exists, empty; the command file appears when the
  // collection writes it.
  writeFile(s.in, "");
  const std::string log = s.dir.file("log");
  const pid_t simulation =
      startProgram({VARANTO_SIM_BIN, "-m", "10", "-s", "0.1", "-t",
                    s.transcript, "-l", log, s.cmd, s.in});
  const Outcome o = s.finishCollection(s.startCollection());
  ASSERT_EQ(waitChild(simulation), 0);

  ASSERT_TRUE(o.completed) << o.failure;
  const std::string saved = readFile(s.saved);
  EXPECT_EQ(saved, readFile(log));
  const size_t n = runIdentifiersOf(saved).size();
  expectStoppedWhenTheCheckPassed(checksAfterEachRun(s.conf, saved), 0);
  EXPECT_EQ(readFile(s.cmd), conversation({}, n));
  EXPECT_EQ(readFile(s.transcript), readFile(s.cmd));
}

}  // namespace
