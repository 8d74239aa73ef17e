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
  return static_cast<uint32_t>(std::exp2(numPrFac));
}

std::string config::getColumnName(uint32_t c) const {
  checkIndex("column", c, getNumColumns());
  if (c == 0) return respVar;
  std::string name;
  for (uint32_t f = 0; f < numPrFac; ++f) {
    if ((c >> f & 1) == 0) continue;
    if (!name.empty()) name += '*';
    name += namePrFac[f];
  }
  return name;
}

double config::getEffect(uint32_t c) const {
  return risp.at(getColumnName(c));
}

double config::getSquare(uint32_t c) const {
  return squares.at(getColumnName(c));
}

int32_t config::getSign(uint32_t i, uint32_t c) const {
  checkIndex("experiment", i, getNumColumns());
  return save[i].valPrFa.at(getColumnName(c));
}

std::string config::getExperimentPath(uint32_t i) const {
  checkIndex("experiment", i, getNumColumns());
  return experimentPath(i);
}

int32_t config::getRuns() const { return runs; }

bool config::getLogScale() const { return logScale; }

std::vector<double> config::getResponseSamples(uint32_t i) {
  checkIndex("experiment", i, getNumColumns());
  const Population& p = selectedPopulation(i, selectById, selectedId);
  std::vector<double> samples;
  samples.reserve(p.getSize());
  for (double y : p.getSamples()) samples.push_back(responseSample(y));
  return samples;
}
