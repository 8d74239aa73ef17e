/*
 * Tests how recoverData loads a file of run records and repairs it when a record is cut or
 * malformed. Records are built in memory, written to a file in a temporary folder and loaded; the
 * tests then compare what the call reported, what the metrics hold and what is left on disk. The
 * order of a repair matters: the damaged bytes go to a copy ending in .old before the original is
 * replaced by its good records, so a copy that fails must leave the original as it was.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

using testing_support::fileExists;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// A run record whose samples tell its run identifier.
std::string record(uint32_t id) {
  // The delay sample of instance 0 equals the identifier, so loaded samples show which records
  // were read and in which order. The length does not depend on the identifier; the tests count on
  // that when they give an offset as a multiple of one record's size.
  return RunRecordWriter(id)
      .addAvg("delay", {{0, id * 1.0}, {1, id + 0.5}})
      .addDst("size", 0.5, 0.0, {{0, {0.25, 0.75}}})
      .bytes();
}

std::string records(std::initializer_list<uint32_t> ids) {
  std::string out;
  for (uint32_t id : ids) out += record(id);
  return out;
}

// What one recoverData call on a file did.
struct Outcome {
  bool whole = false;
  bool threw = false;
  std::string failure;
  int err = 0;
  std::set<uint32_t> ids;
  std::vector<double> delay;  // samples of instance 0 of "delay"
  std::string file;           // the file afterwards
  std::string old;            // its ".old" file, or "(none)"
};

// Writes `bytes` to `path` and loads it with a fresh Input.
Outcome recover(const std::string& path, const std::string& bytes,
                bool onlyAvg = true) {
  writeFile(path, bytes);
  Configuration configuration;
  Metrics metrics;
  Input input(configuration, metrics);
  Outcome o;
  try {
    o.whole = input.recoverData(path, onlyAvg, "delay");
  } catch (const Object& e) {
    o.threw = true;
    EXPECT_EQ(e.getId(), input.getId());
  }
  o.failure = input.getFailure();
  o.err = input.getFailureErrno();
  o.ids = input.getRunIdentifiers();
  auto delay = metrics.getAvgMeasures().find("delay");
  // A file cut early may give no measure or no slot 0; the samples then stay empty instead of
  // being asked from a missing population.
  if (delay != metrics.getAvgMeasures().end() && delay->second.getValid(0)) {
    const Population::Samples& s = delay->second.getPopulation(0).getSamples();
    o.delay.assign(s.begin(), s.end());
  }
  // A marker rather than an empty string, because a file cut in its only record is repaired to an
  // empty file.
  o.file = fileExists(path) ? readFile(path) : "(none)";
  o.old = fileExists(path + ".old") ? readFile(path + ".old") : "(none)";
  return o;
}

class RecoveryTest : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string path = dir.file("run.sav");
};

TEST_F(RecoveryTest, WholeFileLoadsWithoutRepairStrayBytesIncluded) {
  // Up to three bytes are too few for a 32-bit run identifier, so they count as a clean end and
  // stay in the file.
  for (size_t stray = 0; stray < 4; ++stray) {
    SCOPED_TRACE(stray);
    const std::string bytes = records({1, 2, 3}) + std::string(stray, '\x01');
    const Outcome o = recover(path, bytes);
    EXPECT_TRUE(o.whole);
    EXPECT_FALSE(o.threw);
    EXPECT_EQ(o.ids, (std::set<uint32_t>{1, 2, 3}));
    EXPECT_EQ(o.delay, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(o.file, bytes);
    EXPECT_EQ(o.old, "(none)");
  }
}

// Cut within the run identifier of the last (or only) record, a file ends
// cleanly; cut anywhere later, it is repaired to the records before the cut
// and its bytes are kept whole in ".old".
TEST_F(RecoveryTest, FileCutAtEveryOffsetOfItsLastOrFirstRecordIsRepaired) {
  const std::string last = record(4);
  for (const std::string& before : {records({1, 2, 3}), std::string()}) {
    const std::set<uint32_t> ids =
        before.empty() ? std::set<uint32_t>{} : std::set<uint32_t>{1, 2, 3};
    for (size_t k = 1; k < last.size(); ++k) {
      SCOPED_TRACE(std::to_string(before.size()) + " bytes, then " +
                   std::to_string(k));
      // The second pass starts with cuts that need no repair and expects no .old file, while the
      // first pass ended by leaving one.
      std::remove((path + ".old").c_str());
      const std::string damaged = before + last.substr(0, k);
      const Outcome o = recover(path, damaged);
      EXPECT_FALSE(o.threw);
      EXPECT_EQ(o.ids, ids);
      if (k < kRecordIdSize) {
        EXPECT_TRUE(o.whole);
        EXPECT_EQ(o.file, damaged);
        EXPECT_EQ(o.old, "(none)");
        continue;
      }
      EXPECT_FALSE(o.whole);
      // The offset tells where the cut record starts, not where the bytes run out, so it equals
      // the length of the repaired file.
      EXPECT_EQ(o.failure,
                "cut record at byte offset " + std::to_string(before.size()));
      EXPECT_EQ(o.err, 0);
      EXPECT_EQ(o.file, before);
      EXPECT_EQ(o.old, damaged);
    }
  }
}

TEST_F(RecoveryTest, RepairKeepsEveryRecordBeforeTheDamageLessDuplicates) {
  struct Case {
    const char* trace;
    std::string damaged;
    std::string repaired;
    std::string failure;
  };
  const std::string dup = record(1);
  // Its histogram is long enough to be passed over by seeking, the last
  // step of passing over the record.
  const std::string longDup =
      RunRecordWriter(1)
          .addDst("size", 0.5, 0.0, {{0, std::vector<double>(9000, 0.5)}})
          .bytes();
  // Offsets count duplicates too: in the first case six whole records precede record 5, though
  // four are kept. A cut inside a duplicate must still be found, and since a seek past the end of
  // a file succeeds, the seek alone would miss the one absent byte. In the last case record 4 is
  // intact but is dropped, because the repair keeps nothing after the damage.
  const Case cases[] = {
      {"duplicates before a cut record",
       records({1, 2}) + dup + record(3) + dup + record(4) +
           record(5).substr(0, 30),
       records({1, 2, 3, 4}),
       "cut record at byte offset " + std::to_string(6 * dup.size())},
      {"cut duplicate", records({1, 2}) + dup.substr(0, 20), records({1, 2}),
       "cut record at byte offset " + std::to_string(2 * dup.size())},
      {"cut long duplicate",
       records({1, 2}) + longDup.substr(0, longDup.size() - 1), records({1, 2}),
       "cut record at byte offset " + std::to_string(2 * dup.size())},
      {"name length over 1024",
       records({1, 2}) +
           RunRecordWriter(3)
               .addAvgRawName(std::string(kMaxNameLength + 1, 'n'), {})
               .bytes() +
           record(4),
       records({1, 2}), "name length 1025 over 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    const Outcome o = recover(path, c.damaged);
    EXPECT_FALSE(o.whole);
    EXPECT_FALSE(o.threw);
    EXPECT_EQ(o.failure, c.failure);
    EXPECT_EQ(o.file, c.repaired);
    EXPECT_EQ(o.old, c.damaged);
  }
}

TEST_F(RecoveryTest, RepairLeavesTheLoadedSamplesAloneAndReplacesAnOldCopy) {
  writeFile(path + ".old", "from an earlier repair");
  // Record 4 is cut after its averaged entry: its samples were loaded.
  const std::string damaged = records({1, 2, 3}) + record(4).substr(0, 50);
  const Outcome o = recover(path, damaged);
  EXPECT_FALSE(o.whole);
  // Loading is not undone: sample 4.0 stays in the metrics, although identifier 4 is not in the
  // set and its record is gone from the file.
  EXPECT_EQ(o.delay, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(o.ids, (std::set<uint32_t>{1, 2, 3}));
  EXPECT_EQ(o.old, damaged);
}

// The repaired file replaces the original under its name: through a
// symbolic link, with its permissions, and with nothing left beside it.
TEST_F(RecoveryTest, RepairedFileTakesThePlaceOfTheOriginal) {
  const std::string real = dir.file("real.sav");
  writeFile(real, records({1, 2}) + record(3).substr(0, 10));
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
  Configuration configuration;
  Metrics metrics;
  Input input(configuration, metrics);
  EXPECT_FALSE(input.recoverData(path, true, nullptr));

  // lstat looks at the link itself, stat at the file behind it. The copy is named after the path
  // given, so it is run.sav.old and not real.sav.old.
  struct stat link;
  ASSERT_EQ(lstat(path.c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(real), records({1, 2}));
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"real.sav", "run.sav", "run.sav.old"}));
}

TEST_F(RecoveryTest, OnlyAvgLeavesHistogramValuesOut) {
  for (bool onlyAvg : {true, false}) {
    SCOPED_TRACE(onlyAvg);
    writeFile(path, records({1, 2}));
    Configuration configuration;
    Metrics metrics;
    Input input(configuration, metrics);
    EXPECT_TRUE(input.recoverData(path, onlyAvg, nullptr));
    DstMeasure& size = metrics.getDstMeasures().at("size");
    EXPECT_EQ(size.getBinSize(), 0.5);
    EXPECT_EQ(size.getDistLower(), 0.0);
    // The bounds are loaded either way. Without the values no population is created at all, rather
    // than one slot with no samples.
    EXPECT_EQ(size.getSize(), onlyAvg ? 0u : 1u);
  }
}

TEST_F(RecoveryTest, FileThatCannotBeOpenedFailsAndIsNotTouched) {
  const std::string subdir = dir.file("sub");
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  struct Case {
    const char* trace;
    std::string path;
    int err;
  };
  // On Linux a directory can be opened for reading and only the read fails, with EISDIR; it must
  // be reported as a failed open all the same.
  const Case cases[] = {
      {"missing", dir.file("missing.sav"), ENOENT},
      {"directory", subdir, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Configuration configuration;
    Metrics metrics;
    Input input(configuration, metrics);
    EXPECT_THROW(input.recoverData(c.path, true, "delay"), Input);
    EXPECT_EQ(input.getFailure(),
              c.path + ": cannot open for reading: " + std::strerror(c.err));
    EXPECT_EQ(input.getFailureErrno(), c.err);
    EXPECT_FALSE(fileExists(c.path + ".old"));
  }
}

TEST_F(RecoveryTest, OldFileThatCannotBeWrittenStopsTheRepairBeforeAnyChange) {
  const std::string damaged = records({1, 2}) + record(3).substr(0, 9);
  // A directory under the copy's name makes opening it for writing fail even for root, which
  // permission bits would not.
  ASSERT_EQ(mkdir((path + ".old").c_str(), 0755), 0);
  const Outcome o = recover(path, damaged);
  EXPECT_TRUE(o.threw);
  EXPECT_EQ(o.failure,
            path + ".old: cannot open for writing: " + std::strerror(EISDIR));
  EXPECT_EQ(o.err, EISDIR);
  EXPECT_EQ(o.file, damaged);
}

// The repair runs in a child whose files may not grow past 4096 bytes, so
// the ".old" copy of a larger file fails for real: the original must keep
// every byte.
TEST_F(RecoveryTest, WriteErrorDuringTheRepairLosesNoByte) {
  std::string damaged;
  for (uint32_t id = 1; id <= 60; ++id) damaged += record(id);
  damaged += record(61).substr(0, 40);
  ASSERT_GT(damaged.size(), 4096u);
  writeFile(path, damaged);

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // The size limit holds for the whole process, and an ordinary process cannot raise a hard limit
  // again, so it is set in a child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    // Unless ignored, this signal would kill the child at the first write past the limit; ignored,
    // it lets that write fail with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    Configuration configuration;
    Metrics metrics;
    Input input(configuration, metrics);
    int status = 0;
    try {
      input.recoverData(path, true, "delay");
      status = 2;
    } catch (const Object&) {
      const std::string text =
          std::to_string(input.getFailureErrno()) + " " + input.getFailure();
      if (write(report[1], text.data(), text.size()) < 0) status = 4;
    }
    // Leaves without running exit handlers or the destructors copied from the parent, which still
    // uses the temporary folder.
    _exit(status);
  }
  // The read below ends only when no write end is open, so the parent gives up its own. Reading
  // before waitpid keeps the child from blocking on a full pipe.
  close(report[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, std::to_string(EFBIG) + " " + path +
                      ".old: write error: " + std::strerror(EFBIG));
  EXPECT_EQ(readFile(path), damaged);
}

}  // namespace
