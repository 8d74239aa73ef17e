/*
 * Checks how a measure keeps one population of samples for each identifier and how its own cursor
 * walks them. Adding a sample creates the population when the identifier is new; a walk starts
 * with restartPopulation, reads the current population and moves on with nextPopulation. The
 * cursor is part of the measure's state, but copies do not take it over, and reading it unset or
 * at the end is a failure.
 */
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/measure.h"
#include "tests/measurement/failure_check.h"

namespace {

using testing_support::expectFailureOf;

// The identifiers and sample counts met by the walking protocol.
std::vector<std::pair<unsigned, unsigned>> walk(AvgMeasure& m) {
  std::vector<std::pair<unsigned, unsigned>> seen;
  // A new or copied measure has no cursor yet, so the walk must start here; the size bounds the
  // loop because a read past the last population fails.
  m.restartPopulation();
  for (unsigned k = 0; k < m.getSize(); ++k) {
    seen.emplace_back(m.getPopulationId(), m.getPopulation().getSize());
    m.nextPopulation();
  }
  return seen;
}

TEST(AvgMeasureTest, NamesItsClassAndTakesTheNextInstanceNumber) {
  AvgMeasure a;
  AvgMeasure b;
  EXPECT_EQ(a.getName(), "AvgMeasure");
  // Holds as long as no other measure is created between the two.
  EXPECT_EQ(b.getId(), a.getId() + 1);
  EXPECT_EQ(a.getSize(), 0u);
}

TEST(AvgMeasureTest, WalksPopulationsInAscendingIdentifierOrder) {
  AvgMeasure m;
  m.addSample(1, 7);
  m.addSample(2, 2);
  m.addSample(3, 5);
  EXPECT_EQ(m.getSize(), 3u);
  using Seen = std::vector<std::pair<unsigned, unsigned>>;
  // Added as 7, 2, 5 and met as 2, 5, 7, each with its number of samples.
  EXPECT_EQ(walk(m), (Seen{{2, 1}, {5, 1}, {7, 1}}));

  m.addSample(4, 2);
  EXPECT_EQ(m.getSize(), 3u);
  EXPECT_EQ(walk(m), (Seen{{2, 2}, {5, 1}, {7, 1}}));
  bool valid = false;
  // Samples are indexed from 0 in the order added, so index 1 is the value 4.
  EXPECT_EQ(m.getPopulation(2).getSample(valid, 1), 4);

  // The largest 32-bit identifier is an ordinary one and comes last.
  m.addSample(9, 4294967295u);
  EXPECT_EQ(walk(m).back(), std::make_pair(4294967295u, 1u));
}

TEST(AvgMeasureTest, LookupOfAMissingIdentifierThrowsACopy) {
  AvgMeasure m;
  m.addSample(1, 3);
  EXPECT_FALSE(m.getValid(4));
  expectFailureOf(m, [&] { m.getPopulation(4); });
  // The failed lookup must not have created the population it looked for.
  EXPECT_FALSE(m.getValid(4));
  EXPECT_EQ(m.getSize(), 1u);

  m.addSample(2.5, 4);
  EXPECT_TRUE(m.getValid(4));
  bool valid = false;
  EXPECT_EQ(m.getPopulation(4).getSample(valid, 0), 2.5);
  EXPECT_TRUE(valid);
}

TEST(AvgMeasureTest, ReturnedPopulationsAreTheStoredOnes) {
  AvgMeasure m;
  m.addSample(1, 0);
  m.getPopulation(0).addSample(2);
  m.restartPopulation();
  m.getPopulation().addSample(3);
  // One sample added directly and two through returned references.
  EXPECT_EQ(m.getPopulation(0).getSize(), 3u);
}

TEST(AvgMeasureTest, CursorReadsFailWhenUnsetOrAtTheEnd) {
  AvgMeasure empty;
  AvgMeasure filled;
  filled.addSample(1, 1);
  filled.addSample(2, 2);
  AvgMeasure walked(filled);
  // Gives the source a cursor that can be read, so the failures of its copies show that it was not
  // copied.
  walked.restartPopulation();
  AvgMeasure copied(walked);
  AvgMeasure assigned;
  assigned = walked;

  AvgMeasure walkedOff;
  walkedOff.addSample(1, 1);
  walkedOff.restartPopulation();
  walkedOff.nextPopulation();

  AvgMeasure restartedEmpty;
  restartedEmpty.restartPopulation();

  struct Case {
    const char* name;
    AvgMeasure* measure;
  };
  const Case cases[] = {
      {"new", &empty},
      {"new with samples", &filled},
      {"copy of a walked measure", &copied},
      {"assigned from a walked measure", &assigned},
      {"past the last population", &walkedOff},
      {"restarted without populations", &restartedEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailureOf(*c.measure, [&] { c.measure->getPopulation(); });
    expectFailureOf(*c.measure, [&] { c.measure->getPopulationId(); });
  }
}

TEST(AvgMeasureTest, CopiesKeepNumberAndPopulationsButNotTheCursor) {
  AvgMeasure m;
  m.addSample(1, 3);
  m.restartPopulation();
  AvgMeasure copy(m);
  EXPECT_EQ(copy.getId(), m.getId());
  EXPECT_EQ(copy.getName(), "AvgMeasure");
  // Must not reach m, whose population 3 keeps its one sample.
  copy.addSample(2, 3);
  EXPECT_EQ(m.getPopulation(3).getSize(), 1u);
  EXPECT_EQ(copy.getPopulation(3).getSize(), 2u);

  AvgMeasure assigned;
  assigned = copy;
  EXPECT_EQ(assigned.getId(), m.getId());
  // Needed before the read below, as the assignment leaves the cursor unset.
  assigned.restartPopulation();
  EXPECT_EQ(assigned.getPopulation().getSize(), 2u);
  // The source's cursor still works on its own map.
  EXPECT_EQ(m.getPopulationId(), 3u);
}

TEST(AvgMeasureTest, AnEmptyMeasureWalksNothing) {
  AvgMeasure m;
  EXPECT_TRUE(walk(m).empty());
}

}  // namespace
