// The analysis keeps only the response variable's samples of each file, but
// must read every file as the measurement library does: the same records
// count, the same files are damaged, and the measures are made in the same
// order (the instance numbers of failures depend on it).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/varanto.h"
#include "gtest/gtest.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/run_record.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// The measures that loading `m` made, (class name, measure name), in the
// order of their instance numbers.
std::vector<std::pair<std::string, std::string>> creationOrder(Metrics& m) {
  std::vector<std::pair<uint32_t, std::pair<std::string, std::string>>> all;
  for (const auto& [name, measure] : m.getAvgMeasures()) {
    all.push_back({measure.getId(), {measure.getName(), name}});
  }
  for (const auto& [name, measure] : m.getDstMeasures()) {
    all.push_back({measure.getId(), {measure.getName(), name}});
  }
  std::sort(all.begin(), all.end());
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& entry : all) order.push_back(entry.second);
  return order;
}

// The instance number the next object will get.
uint32_t nextInstance() { return Object("probe").getId() + 1; }

class LoadingTest : public testing::Test {
 protected:
  // A design of one experiment, response variable "thr", whose file holds
  // `bytes`; loaded into a new `cfg`.
  // Sets `first` and `after` to the instance numbers of the first object
  // that loading made (the Configuration) and of the first one after it.
  void load(const std::string& bytes) {
    writeFile(dir.file("e.sav"), bytes);
    writeFile(dir.file("design"), "savefile_dir " + dir.path() +
                                      "\nresponse_var thr\n"
                                      "num_pr_factors 0 e.sav\n");
    cfg = std::make_unique<config>();
    cfg->parseConfigFile(dir.file("design"), "", "");
    first = nextInstance();
    cfg->loadData();
    after = nextInstance() - 1;
    cfg->completeMatrix();
  }

  std::vector<double> samplesOf(unsigned id) {
    cfg->compEffects(false, true, id);
    return cfg->getResponseSamples(0);
  }

  TempDir dir;
  std::unique_ptr<config> cfg;
  uint32_t first = 0;
  uint32_t after = 0;
};

TEST_F(LoadingTest, EntriesLargerThanTheReadBufferKeepEverySample) {
  // Two runs, each with 200,000 samples of the response (2.4 MB) over two
  // instances and a histogram of 300,000 bins; a third run repeats the
  // first one's identifier and is passed over; 2 stray bytes end the file.
  std::vector<double> low;
  std::vector<double> high;
  std::string bytes;
  for (uint32_t run : {7u, 3u, 7u}) {
    RunRecordWriter::Samples samples;
    for (uint32_t j = 0; j < 200000; ++j) {
      const double x = run * 1e6 + j;
      samples.push_back({j % 2 == 0 ? 4u : 2u, x});
      if (run == 7 && bytes.size() > 0) continue;
      (j % 2 == 0 ? high : low).push_back(x);
    }
    RunRecordWriter(run)
        .addDst("hist", 1, 0, {{0, std::vector<double>(300000, 0.5)}})
        .addAvg("thr", samples)
        .addAvg("other", {{0, 1}})
        .appendTo(bytes);
  }
  bytes += "xy";
  load(bytes);
  EXPECT_EQ(samplesOf(2), low);
  EXPECT_EQ(samplesOf(4), high);
  EXPECT_EQ(low.size(), 200000u);
}

TEST_F(LoadingTest, MeasuresAreMadeInTheLibrarysOrder) {
  // "late" first appears without samples, then with; "dup" only in a
  // repeated run; the response variable after a histogram.
  std::string bytes;
  RunRecordWriter(1)
      .addAvg("late", {})
      .addAvg("b", {{0, 1}})
      .addDst("hist", 1, 0, {{0, {1}}})
      .appendTo(bytes);
  RunRecordWriter(2)
      .addAvg("late", {{0, 2}})
      .addAvg("thr", {{1, 3}})
      .addAvg("b", {{0, 1}})
      .addDst("a", 1, 0, {})
      .appendTo(bytes);
  RunRecordWriter(1).addAvg("dup", {{0, 1}}).appendTo(bytes);
  load(bytes);

  // The library's loading: a Configuration, an Input, then the measures.
  Metrics library;
  const uint32_t libraryFirst = nextInstance();
  Configuration configuration;
  Input input(configuration, library);
  ASSERT_TRUE(input.recoverData(dir.file("e.sav"), true, "thr"));
  const std::vector<std::pair<std::string, std::string>> order =
      creationOrder(library);
  ASSERT_EQ(order.size(), 5u);
  const uint32_t libraryThr = library.getAvgMeasures().at("thr").getId();

  // The analysis keeps the response variable's measure alone, with the
  // instance number it has in the library's order, and the objects after
  // loading get the same numbers as after the library's.
  ASSERT_EQ(creationOrder(cfg->save[0].data),
            (std::vector<std::pair<std::string, std::string>>{
                {"AvgMeasure", "thr"}}));
  EXPECT_EQ(cfg->save[0].data.getAvgMeasures().at("thr").getId() - first,
            libraryThr - libraryFirst);
  EXPECT_EQ(after - first, 2 + order.size());
  EXPECT_EQ(samplesOf(1), std::vector<double>{3});
}

TEST_F(LoadingTest, RecordsOfOneLayoutAndTheirVariantsGiveTheLibrarysSamples) {
  // Records of one layout, each followed by one that differs from it in
  // one fixed field only, or in nothing but its run identifier and values.
  auto usual = [](uint32_t run, double x) {
    return RunRecordWriter(run)
        .addAvg("a", {{0, x}})
        .addAvg("thr", {{1, x + 1}, {2, x + 2}})
        .addDst("h", 1, 0, {{0, {x, x}}});
  };
  std::string bytes;
  double x = 0;
  for (uint32_t run = 1; run <= 3; ++run) usual(run, x += 10).appendTo(bytes);
  const std::string variants[] = {
      // The response's name field, one byte apart.
      RunRecordWriter(10)
          .addAvg("a", {{0, 1}})
          .addAvg("thx", {{1, 5}, {2, 6}})
          .addDst("h", 1, 0, {{0, {1, 1}}})
          .bytes(),
      // A third sample of the response.
      RunRecordWriter(11)
          .addAvg("a", {{0, 1}})
          .addAvg("thr", {{1, 7}, {2, 8}, {1, 9}})
          .addDst("h", 1, 0, {{0, {1, 1}}})
          .bytes(),
      // A histogram of three bins, and one with another bin size.
      RunRecordWriter(12)
          .addAvg("a", {{0, 1}})
          .addAvg("thr", {{1, 10}, {2, 11}})
          .addDst("h", 1, 0, {{0, {1, 1, 1}}})
          .bytes(),
      RunRecordWriter(13)
          .addAvg("a", {{0, 1}})
          .addAvg("thr", {{1, 12}, {2, 13}})
          .addDst("h", 2, 0, {{0, {1, 1}}})
          .bytes(),
      // The same layout: a repeated run identifier, passed over, and the
      // response's instances in the other order.
      usual(2, 99).bytes(),
      RunRecordWriter(14)
          .addAvg("a", {{0, 1}})
          .addAvg("thr", {{2, 14}, {1, 15}})
          .addDst("h", 1, 0, {{0, {1, 1}}})
          .bytes(),
      // The two averaged entries in the other order.
      RunRecordWriter(15)
          .addAvg("thr", {{1, 16}, {2, 17}})
          .addAvg("a", {{0, 1}})
          .addDst("h", 1, 0, {{0, {1, 1}}})
          .bytes(),
  };
  uint32_t run = 20;
  for (const std::string& variant : variants) {
    bytes += variant;
    usual(run++, x += 10).appendTo(bytes);
    usual(run++, x += 10).appendTo(bytes);
  }
  load(bytes);

  Metrics library;
  Configuration configuration;
  Input input(configuration, library);
  ASSERT_TRUE(input.recoverData(dir.file("e.sav"), true, "thr"));
  AvgMeasure& thr = library.getAvgMeasures().at("thr");
  for (uint32_t id : {1u, 2u}) {
    SCOPED_TRACE(id);
    const Population::Samples& want = thr.getPopulation(id).getSamples();
    EXPECT_EQ(samplesOf(id), std::vector<double>(want.begin(), want.end()));
  }
  // 17 records of the usual layout, 6 samples in the variants.
  EXPECT_EQ(samplesOf(1).size(), 23u);
}

TEST_F(LoadingTest, KeepingOnlyTheSelectedPopulation) {
  std::string bytes;
  RunRecordWriter(1).addAvg("thr", {{5, 1}, {3, 2}, {5, 3}}).appendTo(bytes);
  writeFile(dir.file("e.sav"), bytes);
  writeFile(dir.file("design"), "savefile_dir " + dir.path() +
                                    "\nresponse_var thr\n"
                                    "num_pr_factors 0 e.sav\n");
  const struct {
    bool idValid;
    unsigned id;
    std::vector<double> samples;
  } cases[] = {{false, 0, {2}}, {true, 5, {1, 3}}, {true, 3, {2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    config kept;
    kept.parseConfigFile(dir.file("design"), "", "");
    kept.keepOnlySelected(c.idValid, c.id);
    kept.loadData();
    kept.completeMatrix();
    kept.compEffects(false, c.idValid, c.id);
    EXPECT_EQ(kept.getResponseSamples(0), c.samples);
    // Another choice than the one loading kept cannot be served.
    EXPECT_THROW(kept.compEffects(false, true, c.id == 5 ? 3 : 5),
                 std::logic_error);
  }
}

TEST_F(LoadingTest, DamagedFilesAreLeftToTheLibrarysRepair) {
  std::string whole;
  RunRecordWriter(1).addAvg("thr", {{0, 1}}).appendTo(whole);
  std::string longName;
  RunRecordWriter(2)
      .addAvgRawName(std::string(1025, 'n'), {{0, 1}})
      .appendTo(longName);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut record", whole + whole.substr(0, 9)},
      {"cut within a skipped histogram",
       whole + RunRecordWriter(5)
                   .addDst("h", 1, 0, {{0, {1, 2, 3}}})
                   .bytes()
                   .substr(0, 40)},
      {"name length over the limit", whole + longName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_THROW(load(c.bytes), DesignFailure);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(0, 21), "One savefile is bad!\n");
    EXPECT_EQ(testing_support::readFile(dir.file("e.sav")), whole);
    EXPECT_EQ(testing_support::readFile(dir.file("e.sav.old")), c.bytes);
  }
}

}  // namespace
