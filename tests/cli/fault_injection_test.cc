// A write error on any file the tools write (the ".old" copy of a repair and
// the repaired file, the saved run data file and the command file of a
// collection, the measure report files, the residual and quantile files,
// standard output) ends them with status 1 and a message naming the file and
// the cause, and loses no byte that was there before. The write errors are
// real: the tools run in a child whose files may not grow past a limit
// (SIGXFSZ ignored, so the write fails with EFBIG), or write to /dev/full, to
// a pipe whose reader went away, or to a full file system in memory.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::listing;
using testing_support::readFile;
using testing_support::readWord;
using testing_support::runChild;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::withoutInstanceNumber;
using testing_support::writeFile;

const std::string kTooLarge = std::strerror(EFBIG);
const std::string kNoSpace = std::strerror(ENOSPC);

// Runs 1 to `count` of one sample of "delay" each, `delay` + run.
std::string runs(uint32_t count, double delay = 10.0) {
  std::string bytes;
  for (uint32_t id = 1; id <= count; ++id) {
    RunRecordWriter(id).addAvg("delay", {{0, delay + id % 7}}).appendTo(bytes);
  }
  return bytes;
}

// Runs 1 to 150 and the first bytes of run 151: over 4096 bytes, damaged.
std::string damagedRuns() {
  return runs(150) +
         RunRecordWriter(151).addAvg("delay", {{0, 1.0}}).bytes().substr(0, 20);
}

// Whether a file holds `expected`; says no more than the sizes otherwise.
::testing::AssertionResult holds(const std::string& path,
                                 const std::string& expected) {
  const std::string bytes = readFile(path);
  if (bytes == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << path << " holds " << bytes.size() << " bytes, not the "
         << expected.size() << " expected";
}

// A message with the place of a write error left out: the offset of the
// record whose copy found the disk full, which depends on the page size,
// or nothing when only the close of the file found it.
std::string writeErrorCause(std::string text) {
  const std::string head =
      "write error in the copy of the record at byte offset ";
  const size_t at = text.find(head);
  if (at == std::string::npos) return text;
  const size_t end = text.find(':', at + head.size());
  if (end == std::string::npos) return text;
  return text.replace(at, end - at, "write error");
}

// The account of a failed Input that varanto prints on standard output.
const char kInputFailure[] =
    "Exception raised by the instance #N of class Input. ";

class FaultInjectionTest : public testing::Test {
 protected:
  // Runs `args` in the test's directory with files limited to `fileSize`
  // bytes (no limit when 0).
  RunResult run(const std::vector<std::string>& args, rlim_t fileSize) {
    ChildOptions options;
    options.cwd = dir.path();
    options.fileSize = fileSize;
    return runChild(args, options);
  }

  std::string file(const std::string& name) const { return dir.file(name); }

  TempDir dir;
};

TEST_F(FaultInjectionTest, WriteErrorsOfTheRunsCommandLoseNoByte) {
  const std::string damaged = damagedRuns();
  const std::string straying = runs(150) + "\x01\x02";
  const std::string oldLines = std::string(4090, 'x') + "\n";
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    rlim_t fileSize;
    std::string out;
    std::string err;
  } cases[] = {
      {"repair: the .old copy",
       {{"runs.dat", damaged}},
       {VARANTO_RUNS_BIN, "repair", "runs.dat"},
       4096,
       "",
       "varanto-runs: runs.dat.old: write error: " + kTooLarge + "\n"},
      {"collect: the .old copy before stray bytes are cut",
       {{"runs.dat", straying},
        {"conf", "save runs.dat minruns 200 maxruns 200\n"}},
       {VARANTO_RUNS_BIN, "collect", "conf", "in", "cmd"},
       4096,
       "",
       "varanto-runs: runs.dat.old: write error: " + kTooLarge + "\n"},
      {"collect: the command file, no run needed",
       {{"runs.dat", runs(3)}, {"conf", "save runs.dat maxruns 2\n"}},
       {VARANTO_RUNS_BIN, "collect", "conf", "in", "/dev/full"},
       0,
       "",
       "varanto-runs: /dev/full: cannot write: " + kNoSpace + "\n"},
      {"collect: the command file, the first request",
       {{"runs.dat", runs(3)}, {"conf", "save runs.dat minruns 5 maxruns 5\n"}},
       {VARANTO_RUNS_BIN, "collect", "conf", "in", "/dev/full"},
       0,
       "",
       "varanto-runs: /dev/full: cannot write: " + kNoSpace + "\n"},
      {"report: a measure report file",
       {{"runs.dat", runs(3)}, {"rep-delay.dat", oldLines}},
       {VARANTO_RUNS_BIN, "report", "-p", "rep-", "runs.dat"},
       4096,
       "averaged measure = delay\n(0) = 11, 12, 13 [12, 1.68586]\n",
       "varanto-runs: write error on rep-delay.dat: " + kTooLarge + "\n"},
      {"report: standard output",
       {{"runs.dat", runs(3)}},
       {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", VARANTO_RUNS_BIN,
        "report", "runs.dat"},
       0,
       "",
       "varanto-runs: standard output: cannot write: " + kNoSpace + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    for (const auto& [name, bytes] : c.files) writeFile(work.file(name), bytes);
    ChildOptions options;
    options.cwd = work.path();
    options.fileSize = c.fileSize;
    const RunResult r = runChild(c.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    for (const auto& [name, bytes] : c.files) {
      SCOPED_TRACE(name);
      // A report file is appended to: what it held stays in front.
      if (name == "rep-delay.dat") {
        EXPECT_EQ(readFile(work.file(name)).substr(0, bytes.size()), bytes);
      } else {
        EXPECT_TRUE(holds(work.file(name), bytes));
      }
    }
  }
}

// A ".old" name that leads to no file that keeps what is written to it: the
// copy cannot be made whole, so nothing is cut from the saved run data file.
TEST_F(FaultInjectionTest, CopyThatKeepsNothingLeavesTheSavedFileWhole) {
  const struct {
    const char* name;
    std::string runs;
    std::vector<std::string> args;
    std::string err;  // how the message starts: the cause depends on which
                      // check refuses the copy first
  } cases[] = {
      {"repair",
       damagedRuns(),
       {VARANTO_RUNS_BIN, "repair", "runs.dat"},
       "varanto-runs: runs.dat.old: write error: "},
      {"collect: stray bytes",
       runs(150) + "\x01\x02",
       {VARANTO_RUNS_BIN, "collect", "conf", "in", "cmd"},
       "varanto-runs: runs.dat.old: write error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    writeFile(work.file("runs.dat"), c.runs);
    writeFile(work.file("conf"), "save runs.dat minruns 200 maxruns 200\n");
    ASSERT_EQ(::symlink("/dev/null", work.file("runs.dat.old").c_str()), 0);
    ChildOptions options;
    options.cwd = work.path();
    const RunResult r = runChild(c.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_TRUE(holds(work.file("runs.dat"), c.runs));
  }
}

// Makes runs.dat.old in `work` a hard or symbolic link to runs.dat; 0, or
// -1 when it could not.
int linkOldName(const TempDir& work, bool hard) {
  return hard ? ::link(work.file("runs.dat").c_str(),
                       work.file("runs.dat.old").c_str())
              : ::symlink("runs.dat", work.file("runs.dat.old").c_str());
}

// A ".old" name that is a second link to the damaged file itself (a backup
// made with ln) would be emptied by the copy, and the damaged file with it:
// the repair refuses it, naming both, and leaves every byte where it was.
TEST_F(FaultInjectionTest, RepairWhoseOldNameIsTheDamagedFileKeepsItsRuns) {
  const std::string damaged = damagedRuns();
  for (const bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    TempDir work;
    writeFile(work.file("runs.dat"), damaged);
    ASSERT_EQ(linkOldName(work, hard), 0);
    ChildOptions options;
    options.cwd = work.path();
    const RunResult r =
        runChild({VARANTO_RUNS_BIN, "repair", "runs.dat"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "varanto-runs: runs.dat.old: is runs.dat itself, not room for "
              "its copy\n");
    EXPECT_EQ(readFile(work.file("runs.dat")), damaged);
    EXPECT_EQ(readFile(work.file("runs.dat.old")), damaged);
  }
}

// The same ".old" name meets the collection when it cuts the stray bytes at
// the end of the saved run data file: it refuses alike, before the first
// run is read, and leaves every byte where it was.
TEST_F(FaultInjectionTest, CollectionWhoseOldNameIsTheSavedFileKeepsItsRuns) {
  const std::string straying = runs(2) + "\x01\x02";
  for (const bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    TempDir work;
    writeFile(work.file("runs.dat"), straying);
    writeFile(work.file("conf"), "save runs.dat minruns 3 maxruns 3\n");
    writeFile(work.file("in"), "");
    ASSERT_EQ(linkOldName(work, hard), 0);
    ChildOptions options;
    options.cwd = work.path();
    const RunResult r = runChild(
        {VARANTO_RUNS_BIN, "collect", "conf", "in", "cmd"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "varanto-runs: runs.dat.old: is runs.dat itself, not room for "
              "its copy\n");
    EXPECT_EQ(readFile(work.file("runs.dat")), straying);
    EXPECT_EQ(readFile(work.file("runs.dat.old")), straying);
  }
}

// The append of a delivered run fails: the saved run data file keeps the
// runs it held and no part of the new one.
TEST_F(FaultInjectionTest, CollectionThatCannotAppendKeepsTheSavedRuns) {
  // Larger than the messages, which the limit also bounds.
  const std::string saved = runs(150);
  writeFile(file("runs.dat"), saved);
  writeFile(file("conf"), "save runs.dat minruns 152 maxruns 152\n");
  ASSERT_EQ(mkfifo(file("cmd").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(file("in").c_str(), 0600), 0);
  ChildOptions options;
  options.cwd = dir.path();
  Child simulation({VARANTO_SIM_BIN, "cmd", "in"}, options);
  options.fileSize = saved.size() + 10;  // less than a run
  const RunResult r =
      runChild({VARANTO_RUNS_BIN, "collect", "conf", "in", "cmd"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "varanto-runs: runs.dat: cannot write: " + kTooLarge + "\n");
  EXPECT_TRUE(holds(file("runs.dat"), saved));
  // The command file ended without its 0.
  EXPECT_EQ(simulation.finish().status, 1);
}

// Delivers `record` over the named pipe `path`.
void deliver(const std::string& path, const std::string& record) {
  const int in = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  EXPECT_EQ(::write(in, record.data(), record.size()),
            static_cast<ssize_t>(record.size()));
  ::close(in);
}

// The command file is written again for every request and at the end: when
// the simulation has gone away by then, the write error ends the collection
// with the command file named, and the saved run data file keeps every run
// that arrived.
TEST_F(FaultInjectionTest, CollectionWhoseSimulationWentAwayFails) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string held = runs(2);
  const std::string again = held.substr(runs(1).size());
  const std::string fresh = runs(3).substr(held.size());
  const struct {
    const char* name;
    std::string last;  // delivered after the command file was closed
    std::string saved;
  } cases[] = {
      // A run already held asks for another.
      {"a request", again, held},
      // The third of three runs ends the collection.
      {"the final word", fresh, held + fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    writeFile(work.file("runs.dat"), held);
    writeFile(work.file("conf"), "save runs.dat minruns 3 maxruns 3\n");
    ASSERT_EQ(::mkfifo(work.file("in").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(work.file("cmd").c_str(), 0600), 0);
    ChildOptions options;
    options.cwd = work.path();
    options.watchdogSeconds = 10;
    Child collection({VARANTO_RUNS_BIN, "collect", "conf", "in", "cmd"},
                     options);
    // A pipe opened after the collection ended would wait for it forever.
    ::alarm(30);
    const int command = ::open(work.file("cmd").c_str(), O_RDONLY);
    ASSERT_GE(command, 0);
    // The runs held, and a request.
    std::vector<uint32_t> words(4);
    for (uint32_t& word : words) EXPECT_TRUE(readWord(command, word));
    EXPECT_EQ(words, (std::vector<uint32_t>{2, 1, 2, 1}));
    // A run already held, which the collection asks past.
    deliver(work.file("in"), again);
    uint32_t request = 0;
    EXPECT_TRUE(readWord(command, request));
    EXPECT_EQ(request, 1u);
    ::close(command);
    deliver(work.file("in"), c.last);

    const RunResult r = collection.finish();
    ::alarm(0);
    EXPECT_EQ(r.status, 1);
    // After a line for each run delivered.
    const size_t lastLine = r.err.rfind('\n', r.err.size() - 2) + 1;
    EXPECT_EQ(r.err.substr(lastLine), "varanto-runs: cmd: cannot write: " +
                                          std::string(std::strerror(EPIPE)) +
                                          "\n")
        << r.err;
    EXPECT_TRUE(holds(work.file("runs.dat"), c.saved));
  }
}

// The analysis of a study of two experiments of 200 runs each: the residual
// and quantile files are the largest it writes, the quantile file the
// larger of the two, its first numbers being longer.
class AnalysisFaultTest : public FaultInjectionTest {
 protected:
  void SetUp() override {
    writeFile(file("study"),
              "savefile_dir . response_var delay num_pr_factors 1 f\n"
              "low.dat f 0 high.dat f 1\n");
    writeFile(file("low.dat"), low);
    writeFile(file("high.dat"), high);
  }

  const std::string low = runs(200, 10.0);
  const std::string high = runs(200, 20.0);
};

TEST_F(AnalysisFaultTest, VisualTestFilesThatCannotBeWrittenAreFailures) {
  const RunResult whole = run({VARANTO_BIN, "study"}, 0);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const size_t report = whole.out.size();
  const size_t residuals = readFile(file("response.dat")).size();
  const size_t quantiles = readFile(file("quantile.dat")).size();
  ASSERT_LT(report, residuals);
  ASSERT_LT(residuals, quantiles);

  const struct {
    const char* name;
    rlim_t fileSize;
    std::string err;
  } cases[] = {
      {"residual file", (report + residuals) / 2,
       "varanto: response.dat: cannot write the residual file\n"
       "Terminated: " +
           kTooLarge + "\n"},
      {"quantile file", (residuals + quantiles) / 2,
       "varanto: quantile.dat: cannot write the quantile file\n"
       "Terminated: " +
           kTooLarge + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run({VARANTO_BIN, "study"}, c.fileSize);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, whole.out);  // the report came before
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(holds(file("low.dat"), low));
    EXPECT_TRUE(holds(file("high.dat"), high));
  }
}

TEST_F(AnalysisFaultTest, RepairThatCannotCopyLeavesTheDamagedFileWhole) {
  const std::string damaged = damagedRuns();
  writeFile(file("high.dat"), damaged);
  const RunResult r = run({VARANTO_BIN, "study"}, 4096);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(withoutInstanceNumber(r.out), kInputFailure);
  EXPECT_EQ(r.err, "varanto: ./high.dat.old: write error: " + kTooLarge +
                       "\nTerminated: " + kTooLarge + "\n");
  EXPECT_TRUE(holds(file("high.dat"), damaged));
  EXPECT_TRUE(holds(file("low.dat"), low));
}

// A file system in memory of a given size, mounted over a directory. The
// mount is made in a mount namespace of the test process's own, which the
// tools run from it share: nothing outside sees it, and it goes with the
// process. Needs the right to mount (root); ok() says whether it was made.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, size_t bytes) : path(dir) {
    static const int privateMounts = [] {
      if (::unshare(CLONE_NEWNS) != 0) return errno;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return errno;
      }
      return 0;
    }();
    err = privateMounts;
    if (err == 0 && ::mount("tmpfs", path.c_str(), "tmpfs", 0,
                            sizeOption(bytes).c_str()) != 0) {
      err = errno;
    }
    mounted = err == 0;
  }
  ~SmallFileSystem() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool ok() const { return mounted; }
  int error() const { return err; }
  // Gives the file system `bytes` of room in all, keeping its files.
  bool resize(size_t bytes) {
    return ::mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT,
                   sizeOption(bytes).c_str()) == 0;
  }

  // Pages a file of `bytes` bytes takes.
  static size_t pages(size_t bytes) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page;
  }
  static size_t pageBytes(size_t pages) {
    return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  }

 private:
  static std::string sizeOption(size_t bytes) {
    return "size=" + std::to_string(bytes);
  }

  std::string path;
  int err = 0;
  bool mounted = false;
};

// A repair whose ".old" copy was made but whose repaired file does not fit
// on the disk, whether the disk fills up early in the rewrite or only at its
// last page: the original stays as it was, and so does its copy, and
// repairing again once there is room keeps every run the file held.
TEST_F(FaultInjectionTest, RepairThatCannotWriteTheRepairedFileLosesNoByte) {
  const std::string sound = runs(1500);
  const std::string damaged =
      sound +
      RunRecordWriter(1501).addAvg("delay", {{0, 1.0}}).bytes().substr(0, 20);
  const size_t repairedPages = SmallFileSystem::pages(sound.size());
  ASSERT_GT(repairedPages, 10u);
  const std::string low = runs(200, 10.0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool reportsInput;  // varanto prints the account of the failed Input
    std::string err;
  } tools[] = {
      {"varanto-runs repair",
       {VARANTO_RUNS_BIN, "repair", "small/high.dat"},
       false,
       "varanto-runs: small/high.dat: write error: " + kNoSpace + "\n"},
      {"varanto",
       {VARANTO_BIN, "study"},
       true,
       "varanto: small/high.dat: write error: " + kNoSpace +
           "\nTerminated: " + kNoSpace + "\n"},
  };
  // Pages free for the repaired file.
  const size_t freePages[] = {1, repairedPages - 1};
  for (const auto& c : tools) {
    for (const size_t free : freePages) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(free) +
                   " pages free");
      TempDir work;
      const std::string small = work.file("small");
      ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
      const size_t room = SmallFileSystem::pages(low.size()) +
                          2 * SmallFileSystem::pages(damaged.size()) + free;
      SmallFileSystem disk(small, SmallFileSystem::pageBytes(room));
      if (!disk.ok()) {
        GTEST_SKIP() << "cannot mount a file system in memory: "
                     << std::strerror(disk.error());
      }
      writeFile(work.file("study"),
                "savefile_dir small response_var delay num_pr_factors 1 f\n"
                "low.dat f 0 high.dat f 1\n");
      writeFile(work.file("small/low.dat"), low);
      writeFile(work.file("small/high.dat"), damaged);

      ChildOptions options;
      options.cwd = work.path();
      const RunResult r = runChild(c.args, options);
      EXPECT_EQ(r.status, 1);
      if (c.reportsInput) {
        EXPECT_EQ(withoutInstanceNumber(r.out), kInputFailure);
      } else {
        EXPECT_EQ(r.out, "");
      }
      EXPECT_EQ(writeErrorCause(r.err), c.err);
      EXPECT_TRUE(holds(work.file("small/high.dat"), damaged));
      EXPECT_TRUE(holds(work.file("small/high.dat.old"), damaged));
      EXPECT_TRUE(holds(work.file("small/low.dat"), low));
      // No half-written file is left beside them.
      EXPECT_EQ(listing(small), (std::vector<std::string>{
                                    "high.dat", "high.dat.old", "low.dat"}));

      // Once there is room, the repair keeps every whole run.
      ASSERT_TRUE(disk.resize(SmallFileSystem::pageBytes(room * 2)));
      const RunResult again =
          runChild({VARANTO_RUNS_BIN, "repair", "small/high.dat"}, options);
      EXPECT_EQ(again.status, 0);
      EXPECT_EQ(again.out,
                "small/high.dat: repaired (cut record at byte offset " +
                    std::to_string(sound.size()) +
                    "): 1500 complete runs kept; the damaged file is in "
                    "small/high.dat.old\n");
      EXPECT_EQ(again.err, "");
      EXPECT_TRUE(holds(work.file("small/high.dat"), sound));
      EXPECT_TRUE(holds(work.file("small/high.dat.old"), damaged));
    }
  }
}

}  // namespace
