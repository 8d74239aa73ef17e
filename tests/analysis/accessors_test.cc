/*
 * Checks the getters of an analysed study against values worked out separately. Each test has the
 * fixture write a three-factor study to files in a temporary directory and run the analysis up to
 * the squares, then asks the getters. Columns are numbered by sets of factors in declared order,
 * while experiments keep the order in which the design lists them; the study shuffles both, so a
 * mix-up of the two numberings shows.
 */
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/varanto.h"
#include "gtest/gtest.h"
#include "tests/analysis/reference_analysis.h"
#include "tests/analysis/study_files.h"
#include "tests/support/test_support.h"

namespace {

using reference::Study;
using testing_support::TempDir;

// Three factors declared C, A, B, experiments in no particular order, three
// samples each that differ by experiment and by sample.
Study shuffledStudy() {
  Study s{"thr", {"C", "A", "B"}, {}};
  for (uint32_t e : {6u, 1u, 3u, 0u, 7u, 4u, 2u, 5u}) {
    std::vector<double> samples;
    for (int j = 0; j < 3; ++j) {
      // For e = 6 (C low, A and B high) the samples are 17, 18.5 and 17.75: 20 - 3, plus 0.75
      // times 0, 2 and 1. The 2.5 term is an interaction that appears only when C and B are both
      // high.
      samples.push_back(20 + 4 * (e & 1) - 3 * (e >> 1 & 1) +
                        2.5 * (e & 1) * (e >> 2) + 0.75 * ((j * 5 + e) % 3));
    }
    s.experiments.push_back({"x" + std::to_string(e) + ".sav", e, samples});
  }
  return s;
}

class AccessorsTest : public testing::Test {
 protected:
  // Loads the files of `s` (response under instances 8 and 9) and runs the
  // steps up to the squares.
  void analyse(const Study& s, bool molModel, bool idValid = false,
               unsigned id = 0) {
    reference::writeStudyFiles(s, dir.file("design"), dir.file("data"), 8);
    // A new object for each call lets one test analyse both models with no state left from the
    // first.
    cfg = std::make_unique<config>();
    cfg->parseConfigFile(dir.file("design"), "", "");
    cfg->loadData();
    cfg->completeMatrix();
    cfg->compEffects(molModel, idValid, id);
    cfg->compSquares(idValid, id);
  }

  TempDir dir;
  std::unique_ptr<config> cfg;
};

TEST_F(AccessorsTest, ColumnsAreFactorSetsInDeclaredOrder) {
  analyse(shuffledStudy(), false);
  ASSERT_EQ(cfg->getNumColumns(), 8u);
  // Bit f of the column number stands for declared factor f: column 5 is binary 101, hence C*B.
  // Column 0 has no factor and bears the response variable's name.
  const char* names[] = {"thr", "C", "A", "C*A", "B", "C*B", "A*B", "C*A*B"};
  for (uint32_t c = 0; c < 8; ++c) EXPECT_EQ(cfg->getColumnName(c), names[c]);
}

TEST_F(AccessorsTest, ResultsEqualTheFormulasInBothModels) {
  const Study s = shuffledStudy();
  for (bool molModel : {false, true}) {
    SCOPED_TRACE(molModel ? "multiplicative" : "additive");
    analyse(s, molModel);
    const reference::Result expected = reference::analyse(s, molModel, 0);
    EXPECT_EQ(cfg->getLogScale(), molModel);
    EXPECT_EQ(cfg->getRuns(), 3);
    for (uint32_t c = 0; c < 8; ++c) {
      const std::string name = cfg->getColumnName(c);
      SCOPED_TRACE(name);
      // Summed in the same order: equal to the last bit.
      EXPECT_EQ(cfg->getEffect(c), expected.effects.at(name));
      EXPECT_EQ(cfg->getSquare(c), expected.squares.at(name));
    }
    for (uint32_t i = 0; i < 8; ++i) {
      const reference::Experiment& e = s.experiments[i];
      SCOPED_TRACE(e.file);
      EXPECT_EQ(cfg->getExperimentPath(i), dir.file("data") + "/" + e.file);
      for (uint32_t c = 0; c < 8; ++c) {
        int32_t sign = 1;
        for (uint32_t f = 0; f < 3; ++f) {
          // Column 5 (C*B) at levels 4 (only B high) gives -1 * 1 = -1; column 0 keeps the sign 1.
          if (c >> f & 1) sign *= e.levels >> f & 1 ? 1 : -1;
        }
        EXPECT_EQ(cfg->getSign(i, c), sign) << "column " << c;
      }
      std::vector<double> samples;
      for (double y : e.samples) samples.push_back(molModel ? std::log10(y) : y);
      EXPECT_EQ(cfg->getResponseSamples(i), samples);
    }
  }
}

TEST_F(AccessorsTest, ResponseSamplesFollowTheChosenInstance) {
  const Study s = shuffledStudy();
  // Instance 9 holds 2y + 1 for each sample y of instance 8, so falling back to the first instance
  // would show.
  analyse(s, false, true, 9);
  for (uint32_t i = 0; i < 8; ++i) {
    std::vector<double> doubled;
    for (double y : s.experiments[i].samples) doubled.push_back(2 * y + 1);
    EXPECT_EQ(cfg->getResponseSamples(i), doubled);
  }
}

TEST_F(AccessorsTest, IndicesOutOfRangeAreRefused) {
  analyse(shuffledStudy(), false);
  EXPECT_THROW(cfg->getColumnName(8), std::out_of_range);
  EXPECT_THROW(cfg->getEffect(8), std::out_of_range);
  EXPECT_THROW(cfg->getSquare(100), std::out_of_range);
  // The experiment comes first and the column second; each index is exceeded while the other one
  // is valid.
  EXPECT_THROW(cfg->getSign(8, 0), std::out_of_range);
  EXPECT_THROW(cfg->getSign(0, 8), std::out_of_range);
  EXPECT_THROW(cfg->getExperimentPath(8), std::out_of_range);
  EXPECT_THROW(cfg->getResponseSamples(8), std::out_of_range);
}

}  // namespace
