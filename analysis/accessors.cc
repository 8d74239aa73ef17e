#include <cmath>
#include <string>
#include <vector>

#include "analysis/varanto.h"

uint32_t config::getNumColumns() const {
  return static_cast<uint32_t>(std::exp2(numPrFac));
}

std::string config::getColumnName(uint32_t c) const {
  if (c == 0) return respVar;
  std::string name;
  for (uint32_t f = 0; f < numPrFac; ++f) {
    if ((c >> f) & 1) name += (name.empty() ? "" : "*") + namePrFac[f];
  }
  return name;
}

double config::getEffect(uint32_t c) const { return risp.at(getColumnName(c)); }

double config::getSquare(uint32_t c) const {
  return squares.at(getColumnName(c));
}

int32_t config::getSign(uint32_t i, uint32_t c) const {
  // The design file gives every experiment a level of every factor; a
  // column's sign is the product of its factors' signs.
  int32_t sign = 1;
  for (uint32_t f = 0; f < numPrFac; ++f) {
    if ((c >> f) & 1) sign *= save[i].valPrFa.at(namePrFac[f]);
  }
  return sign;
}

std::string config::getExperimentPath(uint32_t i) const {
  return experimentPath(i);
}

int32_t config::getRuns() const { return runs; }

bool config::getLogScale() const { return logScale; }

std::vector<double> config::getResponseSamples(uint32_t i) {
  const Population& p = selectedPopulation(i, selectedById, selectedId);
  std::vector<double> samples;
  samples.reserve(p.getSize());
  for (double y : p.getSamples()) samples.push_back(responseSample(y));
  return samples;
}
