#include <algorithm>
#include <cstddef>

#include "measurement/measure.h"

namespace {

// Storage of a population starts with room for this many samples and grows
// by as many, or by half its size once that is more: a long population is
// then moved a bounded number of times per sample, instead of once every
// kPopulationStep samples, which made the time of loading it quadratic in its
// length.
constexpr size_t kPopulationStep = 1024;

}  // namespace

void Population::grow() {
  const size_t size = population.size();
  population.reserve(size + std::max(kPopulationStep, size / 2));
}

sample_t Population::getSample(bool& valid, unsigned i) const {
  if (i < population.size()) {
    valid = true;
    return population[i];
  }
  valid = false;
  return 0.0;
}

double Population::mean(bool& valid) const {
  return Stat::mean(valid, population);
}

double Population::confInterval(bool& valid, double cl) const {
  return Stat::confInterval(valid, population, cl);
}

void Population::dump(std::ostream& os) const {
  for (size_t i = 0; i < population.size(); ++i) {
    if (i > 0) os << ", ";
    os << population[i];
  }
}
