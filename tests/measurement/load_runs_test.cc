// readAllRuns against readSingleRun: the whole-stream reader decodes records
// from a read-ahead buffer and carries the measures and populations found in
// one record over to the next, so it must leave the container, the run
// identifiers and any failure exactly as reading record by record does.

#include <cerrno>
#include <fstream>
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

// What reading a stream left behind.
struct Outcome {
  std::string listing;  // every sample of the container
  std::set<uint32_t> ids;
  bool threw = false;
  std::string failure;
  int err = 0;
};

void listSamples(std::ostream& os, const Population& p) {
  p.dump(os);
  os << "\n";
}

Outcome outcomeOf(Metrics& metrics, const Input& input) {
  Outcome o;
  std::ostringstream listing;
  // Histograms are listed without the derived statistics, which a cut
  // histogram cannot give.
  metrics.dump(listing, 0.9, false);
  for (auto& [name, measure] : metrics.getDstMeasures()) {
    listing << "distribution measure " << name << " " << measure.getBinSize()
            << " " << measure.getDistLower() << "\n";
    for (unsigned id = 0; id < measure.getSize(); ++id) {
      for (unsigned bin = 0; bin < measure.getSize(id); ++bin) {
        if (!measure.getValid(id, bin)) continue;
        listing << "(" << id << ", " << bin << ") ";
        listSamples(listing, measure.getPopulation(id, bin));
        listSamples(listing, measure.getPopulationCDF(id, bin));
      }
    }
  }
  o.listing = listing.str();
  o.ids = input.getRunIdentifiers();
  o.failure = input.getFailure();
  o.err = input.getFailureErrno();
  return o;
}

Outcome readAll(const std::string& bytes, bool onlyAvg) {
  Configuration configuration;
  Metrics metrics;
  Input input(configuration, metrics);
  std::istringstream is(bytes);
  bool threw = false;
  try {
    input.readAllRuns(is, onlyAvg);
    EXPECT_TRUE(is.eof());
  } catch (const Input& e) {
    threw = true;
    EXPECT_EQ(e.getId(), input.getId());
  }
  Outcome o = outcomeOf(metrics, input);
  o.threw = threw;
  return o;
}

Outcome readOneByOne(const std::string& bytes, bool onlyAvg) {
  Configuration configuration;
  Metrics metrics;
  Input input(configuration, metrics);
  std::istringstream is(bytes);
  bool threw = false;
  try {
    while (input.readSingleRun(is, nullptr, true, onlyAvg, nullptr)) {
    }
  } catch (const Input&) {
    threw = true;
  }
  Outcome o = outcomeOf(metrics, input);
  o.threw = threw;
  return o;
}

void expectSameAsOneByOne(const std::string& bytes) {
  for (bool onlyAvg : {false, true}) {
    SCOPED_TRACE(onlyAvg ? "only averaged" : "histograms too");
    const Outcome all = readAll(bytes, onlyAvg);
    const Outcome one = readOneByOne(bytes, onlyAvg);
    EXPECT_EQ(all.listing, one.listing);
    EXPECT_EQ(all.ids, one.ids);
    EXPECT_EQ(all.threw, one.threw);
    EXPECT_EQ(all.failure, one.failure);
    EXPECT_EQ(all.err, one.err);
  }
}

// Records whose entries change from one record to the next: names, name
// fields with the same name, instance identifiers and their order, entries
// without samples, and a duplicate run identifier.
std::string changingRecords() {
  std::string out;
  RunRecordWriter(1)
      .addAvg("a", {{0, 1.0}, {1, 2.0}})
      .addAvg("b", {{7, 3.0}})
      .addDst("h", 0.5, 0.0, {{0, {0.25, 0.75}}})
      .appendTo(out);
  RunRecordWriter(2)
      .addAvg("a", {{1, 4.0}, {0, 5.0}})
      .addAvg("b", {{7, 6.0}, {8, 7.0}})
      .addDst("h", 0.5, 0.0, {{1, {0.5, 0.5}}, {0, {1.0, 0.0}}})
      .appendTo(out);
  RunRecordWriter(2).addAvg("a", {{0, 99.0}}).appendTo(out);
  RunRecordWriter(3)
      .addAvg("b", {{7, 8.0}})
      .addAvg("a", {})
      .addAvgRawName(std::string("a\0x", 3), {{0, 9.0}, {0, 10.0}})
      .addDst("g", 1.0, -1.0, {{0, {1.0}}})
      .addDst("h", 0.25, 1.0, {{0, {0.0, 1.0}}})
      .appendTo(out);
  RunRecordWriter(4)
      .addAvg("b", {{8, 11.0}})
      .addAvg("c", {{0, 12.0}})
      .addAvg("a", {{0, 13.0}, {1, 14.0}})
      .appendTo(out);
  RunRecordWriter(5).appendTo(out);
  RunRecordWriter(6)
      .addAvg("a", {{0, 15.0}, {1, 16.0}})
      .addAvg("b", {{7, 17.0}})
      .addDst("h", 0.5, 0.0, {{0, {0.25, 0.75}}})
      .appendTo(out);
  // A name field that starts the one before it.
  RunRecordWriter(7).addAvg("ab", {{0, 18.0}}).appendTo(out);
  RunRecordWriter(8).addAvgRawName("a", {{0, 19.0}}).appendTo(out);
  return out;
}

TEST(LoadRunsTest, EntriesThatChangeFromRecordToRecordLandWhereTheyBelong) {
  const std::string bytes = changingRecords();
  expectSameAsOneByOne(bytes);

  Configuration configuration;
  Metrics metrics;
  Input input(configuration, metrics);
  std::istringstream is(bytes);
  input.readAllRuns(is, true);
  AvgMeasure& a = metrics.getAvgMeasures().at("a");
  EXPECT_EQ(a.getPopulation(0).getSamples(),
            (Population::Samples{1, 5, 9, 10, 13, 15, 19}));
  EXPECT_EQ(a.getPopulation(1).getSamples(),
            (Population::Samples{2, 4, 14, 16}));
  AvgMeasure& b = metrics.getAvgMeasures().at("b");
  EXPECT_EQ(b.getPopulation(7).getSamples(),
            (Population::Samples{3, 6, 8, 17}));
  EXPECT_EQ(b.getPopulation(8).getSamples(), (Population::Samples{7, 11}));
  EXPECT_EQ(input.getRunIdentifiers(),
            (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Entries and records longer than the reader's chunks and blocks, so that
// every kind of field is split across the end of the bytes read ahead.
TEST(LoadRunsTest, LongRecordsReadAcrossBlocks) {
  std::string bytes;
  for (uint32_t run = 1; run <= 6; ++run) {
    RunRecordWriter::Samples many;
    for (uint32_t i = 0; i < 9000 + run * 1001; ++i) {
      many.push_back({i % 5, run * 0.5 + i});
    }
    std::vector<double> bins(3000 + run * 7, 0.25);
    RunRecordWriter(run)
        .addAvg(std::string(run * 100, 'n'), {{run, 1.0}})
        .addAvg("many", many)
        .addDst("h", 1.0, 0.0, {{0, bins}, {run, bins}})
        .appendTo(bytes);
  }
  ASSERT_GT(bytes.size(), 1u << 20);
  expectSameAsOneByOne(bytes);
}

// A cut record fails at the same offset, after storing the same samples,
// wherever the cut falls.
TEST(LoadRunsTest, CutRecordFailsAsWhenReadRecordByRecord) {
  const std::string whole = changingRecords();
  for (size_t k = whole.size() - 120; k < whole.size(); ++k) {
    SCOPED_TRACE(k);
    expectSameAsOneByOne(whole.substr(0, k));
  }
  const Outcome cut = readAll(whole.substr(0, 30), true);
  EXPECT_TRUE(cut.threw);
  EXPECT_EQ(cut.failure, "cut record at byte offset 0");
}

TEST(LoadRunsTest, OffsetsCountFromWhereTheStreamStood) {
  const std::string first = RunRecordWriter(1).addAvg("a", {{0, 1.0}}).bytes();
  const std::string second = RunRecordWriter(2).addAvg("a", {{0, 2.0}}).bytes();
  Configuration configuration;
  Metrics metrics;
  Input input(configuration, metrics);
  std::istringstream is(first + first + second + second.substr(0, 9));
  ASSERT_TRUE(input.readSingleRun(is, nullptr, true, true, nullptr));
  EXPECT_THROW(input.readAllRuns(is, true), Input);
  EXPECT_EQ(input.getFailure(),
            "cut record at byte offset " +
                std::to_string(first.size() + second.size()));
  EXPECT_EQ(metrics.getAvgMeasures().at("a").getPopulation(0).getSamples(),
            (Population::Samples{1.0, 2.0}));
}

TEST(LoadRunsTest, ReadErrorIsAFailureWithItsSystemError) {
  testing_support::TempDir dir;
  std::ifstream is(dir.path(), std::ios::binary);
  ASSERT_TRUE(is.is_open());
  Configuration configuration;
  Metrics metrics;
  Input input(configuration, metrics);
  EXPECT_THROW(input.readAllRuns(is, true), Input);
  EXPECT_EQ(input.getFailure(),
            "read error in the record at byte offset 0: Is a directory");
  EXPECT_EQ(input.getFailureErrno(), EISDIR);
}

}  // namespace
