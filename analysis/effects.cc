#include <cerrno>
#include <cmath>
#include <cstdio>

#include "analysis/varanto.h"

std::string config::experimentPath(uint32_t i) const {
  return saveDir + "/" + save[i].saveFileName;
}

Population& config::selectedPopulation(uint32_t i, bool id_valid, unsigned id) {
  std::map<std::string, AvgMeasure>& measures = save[i].data.getAvgMeasures();
  // find(), not operator[]: a lookup must not insert an empty measure.
  auto found = measures.find(respVar);
  if (found == measures.end()) {
    throw DesignFailure(experimentPath(i) + ": holds no averaged measure '" +
                            respVar + "' (the response variable)",
                        EINVAL);
  }
  AvgMeasure& measure = found->second;
  if (id_valid) {
    if (!measure.getValid(id)) {
      fprintf(stderr,
              "varanto: %s: the response variable '%s' has no population of "
              "instance %u\n",
              experimentPath(i).c_str(), respVar.c_str(), id);
    }
    return measure.getPopulation(id);  // throws the measure when missing
  }
  if (measure.getSize() == 0) {
    throw DesignFailure(experimentPath(i) + ": the response variable '" +
                            respVar + "' has no population",
                        EINVAL);
  }
  measure.restartPopulation();
  return measure.getPopulation();
}

double config::responseMean(Population& p, bool& valid) const {
  const double m = p.mean(valid);
  return logScale ? std::log10(m) : m;
}

double config::responseSample(double y) const {
  return logScale ? std::log10(y) : y;
}

void config::addSigned(std::map<std::string, int32_t>& row, double m) {
  // risp and the row are walked together, both in name order, instead of
  // looking every column up. A column the row lacks gets the sign 0 there,
  // as a lookup that inserts would give it.
  auto cell = row.begin();
  for (auto& [name, q] : risp) {
    int order = 1;  // of the row's name against the column's
    while (cell != row.end() && (order = cell->first.compare(name)) < 0) {
      ++cell;
    }
    if (order != 0) cell = row.emplace_hint(cell, name, 0);
    q += static_cast<double>(cell->second) * m;
    ++cell;
  }
}

void config::compEffects(bool molModel, bool id_valid, unsigned id) {
  logScale = molModel;
  selectedById = id_valid;
  selectedId = id;
  const uint32_t numEffects = static_cast<uint32_t>(std::exp2(numPrFac));
  risp.clear();
  for (const auto& column : save[0].valPrFa) {
    risp.emplace_hint(risp.end(), column.first, 0);
  }
  if (risp.size() != numEffects) {
    throw DesignFailure(parsing + ": the sign table has " +
                            std::to_string(risp.size()) + " columns, not " +
                            std::to_string(numEffects),
                        EINVAL);
  }

  int64_t firstEmpty = -1;
  for (uint32_t i = 0; i < numEffects; ++i) {
    bool valid = false;
    const double m = responseMean(selectedPopulation(i, id_valid, id), valid);
    if (!valid && firstEmpty < 0) firstEmpty = i;
    addSigned(save[i].valPrFa, m);
  }
  if (firstEmpty >= 0) {
    throw DesignFailure(experimentPath(static_cast<uint32_t>(firstEmpty)) +
                            ": the population of the response variable '" +
                            respVar + "' holds no sample",
                        EINVAL);
  }
  for (auto& effect : risp) effect.second /= numEffects;
}
