#include <algorithm>

#include "measurement/measure.h"

namespace {

// Identifier slots, bins and derived vectors grow by this many entries.
constexpr size_t kSlotStep = 1024;

// Running sum of the bins of the histogram being passed: reset by bin 0, read
// back as each bin's cumulative value. One for the whole process, as the
// bins of every histogram of every measure arrive one histogram at a time.
sample_t cumulative = 0.0;

// Lengthens parallel vectors, all of the same length, to `length` entries.
// When they are full their capacity first becomes their length plus
// kSlotStep, or `length` when that is more. If memory runs out, all of them
// keep their old length, so that the vectors stay parallel for the getters'
// range checks.
template <typename First, typename... Rest>
void lengthenTogether(size_t length, First& first, Rest&... rest) {
  const size_t old = first.size();
  if (old == first.capacity()) {
    const size_t room = std::max(old + kSlotStep, length);
    first.reserve(room);
    (rest.reserve(room), ...);
  }
  try {
    first.resize(length);
    (rest.resize(length), ...);
  } catch (...) {
    first.resize(old);
    (rest.resize(old), ...);
    throw;
  }
}

}  // namespace

DstMeasure::DstMeasure() : Object("DstMeasure") {}

void DstMeasure::addSample(sample_t x, unsigned instanceId, unsigned bin) {
  if (bin == 0) cumulative = 0.0;
  cumulative += x;

  // Counts are size_t: identifier or bin 4294967295 plus one must not wrap.
  if (instanceId >= populations.size()) {
    lengthenTogether(static_cast<size_t>(instanceId) + 1, populations,
                     populationsCDF, valid);
  }
  std::vector<Population>& bins = populations[instanceId];
  std::vector<Population>& binsCDF = populationsCDF[instanceId];
  std::vector<bool>& binValid = valid[instanceId];
  if (bin >= bins.size()) {
    lengthenTogether(static_cast<size_t>(bin) + 1, bins, binsCDF, binValid);
  }
  binValid[bin] = true;
  bins[bin].addSample(x);
  binsCDF[bin].addSample(cumulative);
}

unsigned DstMeasure::getSize() const {
  return static_cast<unsigned>(populations.size());
}

unsigned DstMeasure::getSize(unsigned instanceId) {
  if (instanceId >= populations.size()) throw *this;
  return static_cast<unsigned>(populations[instanceId].size());
}

bool DstMeasure::getValid(unsigned instanceId, unsigned bin) {
  if (instanceId >= valid.size() || bin >= valid[instanceId].size())
    throw *this;
  return valid[instanceId][bin];
}

Population& DstMeasure::getPopulation(unsigned instanceId, unsigned bin) {
  if (instanceId >= populations.size() ||
      bin >= populations[instanceId].size() || !valid[instanceId][bin]) {
    throw *this;
  }
  return populations[instanceId][bin];
}

Population& DstMeasure::getPopulationCDF(unsigned instanceId, unsigned bin) {
  if (instanceId >= populationsCDF.size() ||
      bin >= populationsCDF[instanceId].size() || !valid[instanceId][bin]) {
    throw *this;
  }
  return populationsCDF[instanceId][bin];
}

void DstMeasure::setBinSize(sample_t s) {
  binSize = s;
  binSizeSet = true;
}

void DstMeasure::setDistLower(sample_t s) {
  distLower = s;
  distLowerSet = true;
}

void DstMeasure::computeDerivedStatistics(unsigned instanceId) {
  if (instanceId >= populations.size() || !binSizeSet || !distLowerSet)
    throw *this;

  // The derived vectors get a slot for every identifier slot at once: a
  // report asks for the identifiers one by one, and lengthening them to each
  // in turn would move them once per kSlotStep identifiers.
  if (instanceId >= derivedLast.size()) {
    lengthenTogether(populations.size(), derivedLast, meanPopulations,
                     medianPopulations, percentile95Populations,
                     percentile99Populations);
  }

  const std::vector<Population>& bins = populations[instanceId];
  const std::vector<Population>& binsCDF = populationsCDF[instanceId];
  if (bins.empty()) return;
  const unsigned n = bins[0].getSize();

  // Each histogram's four values are appended together and counted at once,
  // so that a histogram that fails leaves nothing behind and the ones before
  // it are never derived twice.
  for (unsigned i = derivedLast[instanceId]; i < n; ++i) {
    double mean = 0.0;
    for (size_t j = 0; j < bins.size(); ++j) {
      bool present;
      const sample_t mass = bins[j].getSample(present, i);
      if (!present) throw *this;
      mean += mass * (distLower + binSize * static_cast<double>(j + 1));
    }

    // Walking downwards leaves each statistic at the upper edge of the lowest
    // bin whose cumulative value exceeds its threshold.
    double median = 0.0;
    double percentile95 = 0.0;
    double percentile99 = 0.0;
    for (size_t j = bins.size(); j-- > 0;) {
      bool present;
      const sample_t cdf = binsCDF[j].getSample(present, i);
      const double edge = distLower + binSize * static_cast<double>(j + 1);
      if (cdf > 0.5) median = edge;
      if (cdf > 0.95) percentile95 = edge;
      if (cdf > 0.99) percentile99 = edge;
    }

    meanPopulations[instanceId].addSample(mean);
    medianPopulations[instanceId].addSample(median);
    percentile95Populations[instanceId].addSample(percentile95);
    percentile99Populations[instanceId].addSample(percentile99);
    derivedLast[instanceId] = i + 1;
  }
}

Population& DstMeasure::derivedPopulation(std::vector<Population>& derived,
                                          unsigned instanceId) {
  if (instanceId >= populations.size()) throw *this;
  computeDerivedStatistics(instanceId);
  return derived[instanceId];
}

Population& DstMeasure::getMeanPopulation(unsigned instanceId) {
  return derivedPopulation(meanPopulations, instanceId);
}

Population& DstMeasure::getMedianPopulation(unsigned instanceId) {
  return derivedPopulation(medianPopulations, instanceId);
}

Population& DstMeasure::getPercentile95Population(unsigned instanceId) {
  return derivedPopulation(percentile95Populations, instanceId);
}

Population& DstMeasure::getPercentile99Population(unsigned instanceId) {
  return derivedPopulation(percentile99Populations, instanceId);
}
