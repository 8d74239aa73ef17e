#include <cstddef>

#include "measurement/measure.h"

namespace {

// Storage of a population grows by this many samples at a time.
constexpr size_t kPopulationStep = 1024;

}  // namespace

void Population::grow() {
  population.reserve(population.size() + kPopulationStep);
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
