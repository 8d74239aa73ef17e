/*
 * Tests Input::readSingleRun(), which takes one run record from a stream, copies its bytes to an
 * optional second stream and stores its samples in Metrics. A call returns true for a record read
 * or passed over as a duplicate, false when fewer than the four bytes of an identifier remain, and
 * throws when a record is cut, has an overlong name, or cannot be read or copied. An Input
 * remembers the identifiers it has met, even of records that failed, so tests that reuse an
 * identifier without wanting a duplicate build a new Input.
 */
#include <cerrno>
#include <fstream>
#include <numeric>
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

// A stream buffer over bytes that cannot seek or tell its position, as a
// pipe.
class PipeBuf : public std::streambuf {
 public:
  explicit PipeBuf(std::string bytes) : data(std::move(bytes)) {
    // The whole string is the get area, and the inherited defaults do the rest: underflow()
    // reports the end, seekoff() and seekpos() fail, so tellg() gives -1. The pointers lead into
    // the member `data`, which must not change after this.
    setg(data.data(), data.data(), data.data() + data.size());
  }

 private:
  std::string data;
};

// One record with an averaged entry of two samples and a distribution
// entry of one two-bin histogram, and the widths of its fields in order.
std::string sampleRecord(uint32_t id) {
  return RunRecordWriter(id)
      .addAvg("delay", {{0, 1.5}, {1, 2.5}})
      .addDst("size", 0.5, -1.0, {{3, {0.25, 0.75}}})
      .bytes();
}
// The list has to follow sampleRecord() field by field, because the cut test derives from it how
// many bytes were copied. The widths add up to 103, with the averaged part ending at byte 46.
const std::vector<size_t> kSampleRecordFields = {
    4, 4,                      // id, avg
    4, 4, 6, 4, 8, 4, 8,       // ndx, len, "delay\0", two samples
    4,                         // dst
    4, 4, 5, 8, 8, 4, 4, 8, 8  // ndx, len, "size\0", shape, one block
};

class RunReaderTest : public ::testing::Test {
 protected:
  // Reads one record of `is` with a copy to `copy`.
  bool read(std::istream& is, bool recover = true, bool onlyAvg = false) {
    return input.readSingleRun(is, &copy, recover, onlyAvg, "delay");
  }
  // The samples of instance `mid` of averaged measure `name`.
  std::vector<double> samples(const std::string& name, unsigned mid) {
    auto& measures = metrics.getAvgMeasures();
    auto found = measures.find(name);
    if (found == measures.end() || !found->second.getValid(mid)) return {};
    const Population::Samples& s =
        found->second.getPopulation(mid).getSamples();
    return {s.begin(), s.end()};
  }
  // Reads one record of `is`, expecting it to fail with `failure`.
  void expectFailure(std::istream& is, const std::string& failure,
                     int err = 0) {
    // The thrown object is only identified here, by class name and id; the message and errno are
    // read from `input` itself, so the failure must be recorded there as well. An `err` of 0
    // stands for a failure without a system error.
    try {
      read(is);
      ADD_FAILURE() << "no failure";
    } catch (const Object& o) {
      EXPECT_EQ(o.getName(), "Input");
      EXPECT_EQ(o.getId(), input.getId());
      EXPECT_EQ(input.getFailure(), failure);
      EXPECT_EQ(input.getFailureErrno(), err);
    }
  }

  // This is never parsed, so it has no descriptors, and samples reach `metrics` only through
  // recover mode. Both members precede `input`, whose initializer uses them.
  Configuration configuration;
  Metrics metrics;
  Input input{configuration, metrics};
  std::ostringstream copy;
};

TEST_F(RunReaderTest, StreamEndingWithinTheRunIdentifierHasNoRecord) {
  // Zero to three bytes cannot hold an identifier and count as the end of the data. From the
  // fourth byte on a record has begun, and running out is a failure.
  for (size_t stray = 0; stray < 4; ++stray) {
    SCOPED_TRACE(stray);
    std::istringstream is(std::string(stray, '\x07'));
    EXPECT_FALSE(read(is));
    EXPECT_TRUE(is.eof());
  }
  EXPECT_TRUE(input.getRunIdentifiers().empty());
  EXPECT_EQ(copy.str(), "");
}

TEST_F(RunReaderTest, EmptyRecordIsCopiedWholeAndEndsTheStream) {
  const std::string record = RunRecordWriter(9).bytes();
  ASSERT_EQ(record.size(), kEmptyRecordSize);
  std::istringstream is(record);
  EXPECT_TRUE(read(is));
  // The record is read to its last byte and no further, so the stream has not noticed its end yet.
  // Only the next call runs into it and returns false.
  EXPECT_FALSE(is.eof());
  EXPECT_FALSE(read(is));
  EXPECT_TRUE(is.eof());
  EXPECT_EQ(input.getRunIdentifiers(), std::set<uint32_t>{9});
  EXPECT_EQ(copy.str(), record);
}

TEST_F(RunReaderTest, RecoverStoresEverySampleOfEveryRecord) {
  const std::string records = sampleRecord(1) + sampleRecord(2);
  std::istringstream is(records);
  while (!is.eof()) read(is);

  EXPECT_EQ(samples("delay", 0), (std::vector<double>{1.5, 1.5}));
  EXPECT_EQ(samples("delay", 1), (std::vector<double>{2.5, 2.5}));
  DstMeasure& size = metrics.getDstMeasures().at("size");
  // The histogram belongs to instance 3, and each bin has its own population with one sample per
  // run. The CDF at bin 1 is 0.25 + 0.75 = 1.0 in both runs.
  EXPECT_EQ(size.getPopulation(3, 0).getSamples(),
            (Population::Samples{0.25, 0.25}));
  EXPECT_EQ(size.getPopulation(3, 1).getSamples(),
            (Population::Samples{0.75, 0.75}));
  EXPECT_EQ(size.getPopulationCDF(3, 1).getSamples(),
            (Population::Samples{1.0, 1.0}));
  EXPECT_EQ(copy.str(), records);
  EXPECT_EQ(input.getRunIdentifiers(), (std::set<uint32_t>{1, 2}));
}

TEST_F(RunReaderTest, WhatIsStoredFollowsRecoverAndOnlyAvg) {
  struct Case {
    const char* name;
    bool recover;
    bool onlyAvg;
    bool averaged;
    bool histograms;
  };
  const Case cases[] = {
      {"recover", true, false, true, true},
      {"recover, only averaged", true, true, true, false},
      {"empty configuration", false, false, false, false},
      {"empty configuration, only averaged", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration conf;
    Metrics m;
    Input in(conf, m);
    std::istringstream is(sampleRecord(4));
    std::ostringstream os;
    EXPECT_TRUE(in.readSingleRun(is, &os, c.recover, c.onlyAvg, nullptr));

    EXPECT_EQ(m.getAvgMeasures().count("delay"), c.averaged ? 1u : 0u);
    // Bin width and lower bound are set whatever was stored.
    ASSERT_EQ(m.getDstMeasures().count("size"), 1u);
    DstMeasure& size = m.getDstMeasures().at("size");
    EXPECT_EQ(size.getBinSize(), 0.5);
    EXPECT_EQ(size.getDistLower(), -1.0);
    // Storing instance 3 brings the size to 4, for instances 0 to 3; without histograms it stays
    // 0. The copy is complete in either case.
    EXPECT_EQ(size.getSize(), c.histograms ? 4u : 0u);
    EXPECT_EQ(os.str(), sampleRecord(4));
  }
}

TEST_F(RunReaderTest, EntriesWithoutSamplesCreateNoAveragedMeasure) {
  std::istringstream is(RunRecordWriter(1)
                            .addAvg("empty", {})
                            .addAvg("twice", {{0, 1.0}})
                            .addAvg("twice", {{0, 2.0}})
                            .bytes());
  EXPECT_TRUE(read(is));
  EXPECT_EQ(metrics.getAvgMeasures().count("empty"), 0u);
  // Two entries of one name add to the same instance in the order of the record; the second does
  // not replace the first.
  EXPECT_EQ(samples("twice", 0), (std::vector<double>{1.0, 2.0}));
}

TEST_F(RunReaderTest, NameIsTheFieldUpToItsFirstZeroByte) {
  struct Case {
    const char* trace;
    std::string field;
    std::string name;
  };
  // Lengths are passed explicitly where a field contains a zero byte, as the string constructor
  // would otherwise stop there. The last field fills all 1024 bytes without a terminator, so the
  // reader cannot count on finding one.
  const Case cases[] = {
      {"terminated", std::string("delay\0", 6), "delay"},
      {"bytes after the zero", std::string("ab\0cd", 5), "ab"},
      {"no zero byte", "abc", "abc"},
      {"empty field", "", ""},
      {"longest field, no zero byte", std::string(kMaxNameLength, 'n'),
       std::string(kMaxNameLength, 'n')},
  };
  uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    // `input` serves all the cases, so each needs a new identifier; a repeated one would be
    // skipped as a duplicate. The copy is emptied too, since it is compared with this record
    // alone.
    const std::string record =
        RunRecordWriter(++id).addAvgRawName(c.field, {{0, 7.0}}).bytes();
    std::istringstream is(record);
    copy.str("");
    EXPECT_TRUE(read(is));
    EXPECT_EQ(samples(c.name, 0), std::vector<double>{7.0});
    EXPECT_EQ(copy.str(), record);
    metrics.getAvgMeasures().clear();
  }
}

TEST_F(RunReaderTest, NameLengthOver1024FailsAfterTheLengthIsCopied) {
  const std::string field(kMaxNameLength + 1, 'n');
  struct Case {
    const char* trace;
    std::string record;
    size_t copied;  // id, counts, ndx and len
  };
  // The averaged entry stops after 4 + 4 + 4 + 4 = 16 bytes. The distribution entry stands behind
  // both counts, the first of them 0, so it stops 4 bytes later, at 20. No byte of the name is
  // copied.
  const Case cases[] = {
      {"averaged entry",
       RunRecordWriter(5).addAvgRawName(field, {{0, 1.0}}).bytes(), 16},
      {"distribution entry",
       RunRecordWriter(5).addDstRawName(field, 1.0, 0.0, {{0, {1.0}}}).bytes(),
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    Configuration conf;
    Metrics m;
    Input in(conf, m);
    std::istringstream is(c.record);
    std::ostringstream os;
    EXPECT_THROW(in.readSingleRun(is, &os, true, false, nullptr), Input);
    EXPECT_EQ(in.getFailure(), "name length 1025 over 1024");
    EXPECT_EQ(in.getFailureErrno(), 0);
    EXPECT_EQ(in.getRunIdentifiers(), std::set<uint32_t>{5});
    EXPECT_EQ(os.str(), c.record.substr(0, c.copied));
  }
}

// A record cut anywhere after its run identifier fails; every field that
// arrived whole has been copied, and the samples that arrived are stored.
TEST_F(RunReaderTest, RecordCutAtEveryOffsetFailsAfterCopyingItsWholeFields) {
  const std::string first = sampleRecord(1);
  const std::string cut = sampleRecord(2);
  ASSERT_EQ(cut.size(), std::accumulate(kSampleRecordFields.begin(),
                                        kSampleRecordFields.end(), size_t{0}));
  for (size_t k = kRecordIdSize; k < cut.size(); ++k) {
    SCOPED_TRACE(k);
    Configuration conf;
    Metrics m;
    Input in(conf, m);
    std::istringstream is(first + cut.substr(0, k));
    std::ostringstream os;
    EXPECT_TRUE(in.readSingleRun(is, &os, true, false, nullptr));
    EXPECT_THROW(in.readSingleRun(is, &os, true, false, nullptr), Input);
    EXPECT_EQ(in.getFailure(),
              "cut record at byte offset " + std::to_string(first.size()));
    EXPECT_EQ(in.getFailureErrno(), 0);
    EXPECT_EQ(in.getRunIdentifiers(), (std::set<uint32_t>{1, 2}));

    size_t whole = 0;
    // Adds up the fields that fit into k bytes. For k = 30 they are 4 + 4 + 4 + 4 + 6 + 4 = 26:
    // the first sample's instance identifier was copied, but its value, complete only at 34, was
    // not.
    for (size_t w : kSampleRecordFields) {
      if (whole + w > k) break;
      whole += w;
    }
    EXPECT_EQ(os.str(), first + cut.substr(0, whole));
    // The samples of "delay" end at bytes 34 and 46 of the record.
    AvgMeasure& delay = m.getAvgMeasures().at("delay");
    // Each population has one sample from the first record; a second appears once its value has
    // arrived whole, even though the record fails later.
    EXPECT_EQ(delay.getPopulation(0).getSize(), k >= 34 ? 2u : 1u);
    EXPECT_EQ(delay.getPopulation(1).getSize(), k >= 46 ? 2u : 1u);
  }
}

TEST_F(RunReaderTest, LongEntriesAreReadAcrossChunks) {
  RunRecordWriter::Samples many;
  // Instance 1 gets i = 1, 4, ..., 2497, which is 833 samples, the last being 2497 * 0.5. Each bin
  // below holds its own index, so a misplaced bin would show.
  for (uint32_t i = 0; i < 2500; ++i) many.push_back({i % 3, i * 0.5});
  std::vector<double> bins(2000);
  for (size_t i = 0; i < bins.size(); ++i) bins[i] = static_cast<double>(i);
  const std::string record = RunRecordWriter(1)
                                 .addAvg("d", many)
                                 .addDst("h", 1.0, 0.0, {{2, bins}})
                                 .bytes();
  std::istringstream is(record);
  EXPECT_TRUE(read(is));
  EXPECT_EQ(copy.str(), record);
  EXPECT_EQ(samples("d", 1).size(), 833u);
  EXPECT_EQ(samples("d", 1).back(), 2497 * 0.5);
  DstMeasure& h = metrics.getDstMeasures().at("h");
  EXPECT_EQ(h.getPopulation(2, 1999).getSamples(), Population::Samples{1999});
  EXPECT_EQ(h.getPopulation(2, 1536).getSamples(), Population::Samples{1536});

  // Cut five bytes into sample 1500: the 1500 samples before it and its
  // instance identifier were read whole.
  Configuration conf;
  Metrics m;
  Input in(conf, m);
  // Identifier, count, ndx, len and the two bytes of the name put the first sample at 18. A sample
  // takes 12 bytes, 4 for the instance and 8 for the value, so a cut five bytes into one leaves a
  // whole instance identifier and a single byte of the value, which is not copied.
  const size_t samplesStart = 4 + 4 + 4 + 4 + 2;
  std::istringstream cut(record.substr(0, samplesStart + 12 * 1500 + 5));
  std::ostringstream os;
  EXPECT_THROW(in.readSingleRun(cut, &os, true, false, nullptr), Input);
  EXPECT_EQ(os.str(), record.substr(0, samplesStart + 12 * 1500 + 4));
  AvgMeasure& d = m.getAvgMeasures().at("d");
  EXPECT_EQ(d.getPopulation(0).getSize() + d.getPopulation(1).getSize() +
                d.getPopulation(2).getSize(),
            1500u);
}

TEST_F(RunReaderTest, DuplicateRecordIsPassedOverWithoutTrace) {
  const std::string first = RunRecordWriter(7).addAvg("d", {{0, 1.0}}).bytes();
  const std::string again =
      RunRecordWriter(7).addAvg("d", {{0, 2.0}, {1, 3.0}}).bytes();
  const std::string third = RunRecordWriter(8).addAvg("d", {{0, 4.0}}).bytes();
  std::istringstream is(first + again + third);
  EXPECT_TRUE(read(is));
  EXPECT_TRUE(read(is));
  // A duplicate still returns true, and the stream stands exactly behind it, at 34 + 46 = 80, so
  // the next call finds the third record.
  EXPECT_EQ(static_cast<size_t>(is.tellg()), first.size() + again.size());
  EXPECT_EQ(samples("d", 0), std::vector<double>{1.0});
  EXPECT_EQ(copy.str(), first);
  EXPECT_EQ(input.getRunIdentifiers(), std::set<uint32_t>{7});
  EXPECT_TRUE(read(is));
  EXPECT_EQ(samples("d", 0), (std::vector<double>{1.0, 4.0}));
  EXPECT_EQ(copy.str(), first + third);
}

// Short duplicates are passed over by reading, long ones by seeking where
// the stream can seek; either way one that ends early fails.
TEST_F(RunReaderTest, DuplicateThatEndsEarlyFailsLikeACutRecord) {
  RunRecordWriter::Samples many(6000, {0, 1.0});
  std::vector<double> bins(9000, 0.5);
  const std::string first = RunRecordWriter(3).bytes();
  const std::string duplicates[] = {
      sampleRecord(3),
      RunRecordWriter(3).addAvg("d", many).bytes(),
      RunRecordWriter(3).addDst("h", 1.0, 0.0, {{0, bins}, {1, bins}}).bytes(),
  };
  for (const std::string& dup : duplicates) {
    for (bool seekable : {true, false}) {
      // Every offset of the short record; around the ends of the long ones.
      std::vector<size_t> cuts = {
          4, 5, 8, 12, 20, dup.size() / 2, dup.size() - 1, dup.size()};
      if (dup.size() < 100) {
        cuts.clear();
        for (size_t k = 4; k <= dup.size(); ++k) cuts.push_back(k);
      }
      for (size_t k : cuts) {
        SCOPED_TRACE(std::to_string(dup.size()) + " bytes cut at " +
                     std::to_string(k) + (seekable ? "" : ", pipe"));
        Configuration conf;
        Metrics m;
        Input in(conf, m);
        // An uncut duplicate is followed by one more record with the same identifier, which is
        // read properly only if the reader stopped exactly at the boundary. The four calls then
        // give true, true, true, false. With a cut, the second call throws and names offset 12,
        // the size of `first`.
        const std::string bytes =
            first + dup.substr(0, k) + (k == dup.size() ? first : "");
        std::istringstream file(bytes);
        PipeBuf pipe(bytes);
        std::istream piped(&pipe);
        std::istream& is = seekable ? static_cast<std::istream&>(file) : piped;
        std::ostringstream os;
        EXPECT_TRUE(in.readSingleRun(is, &os, true, false, nullptr));
        if (k == dup.size()) {
          EXPECT_TRUE(in.readSingleRun(is, &os, true, false, nullptr));
          EXPECT_TRUE(in.readSingleRun(is, &os, true, false, nullptr));
          EXPECT_FALSE(in.readSingleRun(is, &os, true, false, nullptr));
        } else {
          EXPECT_THROW(in.readSingleRun(is, &os, true, false, nullptr), Input);
          EXPECT_EQ(in.getFailure(), "cut record at byte offset 12");
        }
        // `first` has no entries, so further bytes in the copy or an averaged measure could only
        // have come from a duplicate.
        EXPECT_EQ(os.str(), first);
        EXPECT_TRUE(m.getAvgMeasures().empty());
        EXPECT_EQ(in.getRunIdentifiers(), std::set<uint32_t>{3});
      }
    }
  }
}

TEST_F(RunReaderTest, DuplicateWithNameLengthOver1024Fails) {
  const std::string first = RunRecordWriter(3).bytes();
  std::istringstream is(
      first + RunRecordWriter(3)
                  .addAvgRawName(std::string(kMaxNameLength + 1, 'n'), {})
                  .bytes());
  EXPECT_TRUE(read(is));
  // The name limit also holds while a duplicate is passed over, but here nothing of the failing
  // record is copied.
  expectFailure(is, "name length 1025 over 1024");
  EXPECT_EQ(copy.str(), first);
}

TEST_F(RunReaderTest, StreamThatCannotSeekReportsTheOffsetOfACutRecord) {
  const std::string first = sampleRecord(1);
  const std::string second = sampleRecord(2);
  // This stream cannot be asked for its position, so the offset has to come from bytes counted
  // across calls: two records of 103 bytes put the third at 206.
  PipeBuf pipe(first + second + sampleRecord(3).substr(0, 30));
  std::istream is(&pipe);
  EXPECT_TRUE(read(is));
  EXPECT_TRUE(read(is));
  expectFailure(is, "cut record at byte offset " +
                        std::to_string(first.size() + second.size()));
}

TEST_F(RunReaderTest, ReadErrorIsAFailureWithItsSystemError) {
  testing_support::TempDir dir;
  // On Linux a directory can be opened for reading, but the first read fails with EISDIR. That
  // must not be taken for an ordinary end of the data, although no identifier arrived.
  std::ifstream is(dir.path(), std::ios::binary);
  ASSERT_TRUE(is.is_open());
  expectFailure(is, "read error in the record at byte offset 0: Is a directory",
                EISDIR);
}

TEST_F(RunReaderTest, WriteErrorOfTheCopyIsAFailureWithItsSystemError) {
  // /dev/full accepts the open and refuses the data with ENOSPC. A record this short fits into the
  // usual buffer of an ofstream, so the error shows in time only if the buffer is flushed before
  // the call returns.
  std::ofstream full("/dev/full", std::ios::binary);
  ASSERT_TRUE(full.is_open());
  std::istringstream is(sampleRecord(1));
  try {
    input.readSingleRun(is, &full, true, false, nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const Object&) {
    EXPECT_EQ(input.getFailure(),
              "write error in the copy of the record at byte offset 0: No "
              "space left on device");
    EXPECT_EQ(input.getFailureErrno(), ENOSPC);
  }
}

}  // namespace
