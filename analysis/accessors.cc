/*
 * Answers questions about an analysed design by column of the sign table or by experiment,
 * refusing an index out of range with std::out_of_range before it reaches an array. The table is
 * square, so getNumColumns bounds experiments as well as columns. In a full design the bits of a
 * column number are its factors; in a fraction the alias table supplies each column's leader,
 * order and sign. The design must have been parsed first, since that fills the experiments and the
 * alias table.
 */
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/varanto.h"

namespace {

// Raises std::out_of_range unless `index` < `count`.
void checkIndex(const char* what, uint32_t index, uint32_t count) {
  if (index >= count) {
    throw std::out_of_range(std::string(what) + " " + std::to_string(index) +
                            " out of range (" + std::to_string(count) + ")");
  }
}

}  // namespace

uint32_t config::getNumColumns() const {
  // Called for every index checked: a shift, not exp2.
  const uint32_t m = numBasic();
  return m < 32 ? uint32_t{1} << m : static_cast<uint32_t>(std::exp2(m));
}

std::string config::getColumnName(uint32_t c) const {
  checkIndex("column", c, getNumColumns());
  return c < columnNames.size() ? columnNames[c] : columnName(c);
}

double config::getEffect(uint32_t c) const {
  // The bound is the vector's own size, so every column is refused while no effects are stored.
  checkIndex("column", c, static_cast<uint32_t>(risp.size()));
  return risp[c];
}

double config::getSquare(uint32_t c) const {
  checkIndex("column", c, static_cast<uint32_t>(squares.size()));
  return squares[c];
}

int32_t config::getSign(uint32_t i, uint32_t c) const {
  checkIndex("experiment", i, getNumColumns());
  checkIndex("column", c, getNumColumns());
  // Counts the column's factors that are at their low level: an even count gives +1, an odd one
  // -1. With c = 3 and levels = 1, c & ~levels is 2, one bit, so the sign is -1. Column 0 has no
  // factors and starts from +1.
  const int32_t sign =
      __builtin_popcount(c & ~save[i].levels) % 2 == 0 ? 1 : -1;
  return sign * getLeaderSign(c);
}

int32_t config::getLevel(uint32_t i, uint32_t f) const {
  checkIndex("experiment", i, getNumColumns());
  checkIndex("factor", f, numPrFac);
  // factorLevels has a bit for every declared factor, whereas levels is only the row number when
  // the design is a fraction.
  return (save[i].factorLevels >> f & 1) != 0 ? 1 : -1;
}

uint32_t config::getColumnOrder(uint32_t c) const {
  checkIndex("column", c, getNumColumns());
  if (!fraction) return static_cast<uint32_t>(__builtin_popcount(c));
  return c == 0 ? 0 : aliases->getOrder(c);
}

std::string config::getColumnLeader(uint32_t c) const {
  checkIndex("column", c, getNumColumns());
  if (!fraction || c == 0) return getColumnName(c);
  return fraction->effectName(aliases->getLeader(c).factors);
}

std::vector<std::string> config::getColumnAliases(uint32_t c) const {
  checkIndex("column", c, getNumColumns());
  if (!fraction) return {getColumnName(c)};
  std::vector<std::string> names = aliases->aliasNames(c);
  if (c == 0) names.insert(names.begin(), respVar);
  return names;
}

std::vector<AliasMember> config::getColumnChain(uint32_t c) const {
  checkIndex("column", c, getNumColumns());
  if (!fraction) {
    AliasMember set;
    for (uint32_t f = 0; f < numPrFac; ++f) {
      // Bit f of the column stands for factor f: column 5 gives factors 0 and 2.
      if ((c >> f & 1) != 0) set.factors.push_back(f);
    }
    return {set};
  }
  const AliasMember lead = c == 0 ? AliasMember() : aliases->getLeader(c);
  std::vector<AliasMember> chain = {{lead.factors, false}};
  for (const AliasMember& m : aliases->getMembers(c)) {
    // The leader already opens the chain.
    if (c != 0 && m.factors == lead.factors) continue;
    // Signs are relative to the leader, which is listed as positive: a member as negative as its
    // leader comes out positive.
    chain.push_back({m.factors, m.negative != lead.negative});
  }
  return chain;
}

int32_t config::getLeaderSign(uint32_t c) const {
  checkIndex("column", c, getNumColumns());
  if (!fraction || c == 0) return 1;
  return aliases->getLeader(c).negative ? -1 : 1;
}

std::string config::getExperimentPath(uint32_t i) const {
  checkIndex("experiment", i, getNumColumns());
  return experimentPath(i);
}

int32_t config::getRuns() const { return runs; }

bool config::getLogScale() const { return logScale; }

bool config::holdsSamples(uint32_t i) const {
  checkIndex("experiment", i, getNumColumns());
  return !save[i].response.summarised();
}

size_t config::getSampleCount(uint32_t i) {
  checkIndex("experiment", i, getNumColumns());
  if (holdsSamples(i)) {
    return selectedSamples(i, selectById, selectedId).size();
  }
  return save[i]
      .response.getSummary(selectedPopulation(i, selectById, selectedId))
      .count;
}

double config::getExperimentMean(uint32_t i) const {
  checkIndex("experiment", i, static_cast<uint32_t>(effectMeans.size()));
  return effectMeans[i];
}

std::vector<double> config::getResponseSamples(uint32_t i) {
  checkIndex("experiment", i, getNumColumns());
  std::vector<double> samples;
  // An empty result can mean that only a summary is kept; holdsSamples tells the two cases apart.
  if (!holdsSamples(i)) return samples;
  for (double y : selectedSamples(i, selectById, selectedId)) {
    samples.push_back(responseSample(y));
  }
  return samples;
}
