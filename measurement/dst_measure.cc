#include <algorithm>
#include <cstdint>

#include "measurement/measure.h"

namespace {

// Running sum of the bins of the histogram being passed: reset by bin 0, read
// back as each bin's cumulative value. One for the whole process, as the
// bins of every histogram of every measure arrive one histogram at a time.
sample_t cumulative = 0.0;

// Lengthens parallel vectors, all of the same length, to `length` entries.
// When they are full their capacity first doubles, or becomes `length` when
// that is more: a histogram of n bins, passed bin by bin, moves each bin a
// bounded number of times. If memory runs out, all of them keep their old
// length, so that the vectors stay parallel for the getters' range checks.
template <typename First, typename... Rest>
void lengthenTogether(size_t length, First& first, Rest&... rest) {
  const size_t old = first.size();
  if (old == first.capacity()) {
    const size_t room = std::max(2 * old, length);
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

  const auto [at, created] = slots.try_emplace(instanceId);
  Slot& slot = at->second;
  // Counts are size_t: bin 4294967295 plus one must not wrap.
  if (bin >= slot.populations.size()) {
    try {
      lengthenTogether(static_cast<size_t>(bin) + 1, slot.populations,
                       slot.populationsCDF, slot.valid);
    } catch (...) {
      // The measure stays as it was.
      if (created) slots.erase(at);
      throw;
    }
  }
  slotCount = std::max(slotCount, uint64_t{instanceId} + 1);
  slot.valid[bin] = true;
  slot.populations[bin].addSample(x);
  slot.populationsCDF[bin].addSample(cumulative);
}

unsigned DstMeasure::getSize() const {
  return static_cast<unsigned>(std::min<uint64_t>(slotCount, UINT32_MAX));
}

std::vector<unsigned> DstMeasure::getInstanceIds() const {
  std::vector<unsigned> ids;
  ids.reserve(slots.size());
  for (const auto& entry : slots) ids.push_back(entry.first);
  return ids;
}

DstMeasure::Slot* DstMeasure::findSlot(unsigned instanceId) {
  const auto found = slots.find(instanceId);
  return found == slots.end() ? nullptr : &found->second;
}

unsigned DstMeasure::getSize(unsigned instanceId) {
  if (instanceId >= slotCount) throw *this;
  const Slot* slot = findSlot(instanceId);
  return slot == nullptr ? 0 : static_cast<unsigned>(slot->populations.size());
}

bool DstMeasure::getValid(unsigned instanceId, unsigned bin) {
  const Slot* slot = instanceId < slotCount ? findSlot(instanceId) : nullptr;
  if (slot == nullptr || bin >= slot->valid.size()) throw *this;
  return slot->valid[bin];
}

Population& DstMeasure::getPopulation(unsigned instanceId, unsigned bin) {
  Slot* slot = instanceId < slotCount ? findSlot(instanceId) : nullptr;
  if (slot == nullptr || bin >= slot->populations.size() || !slot->valid[bin])
    throw *this;
  return slot->populations[bin];
}

Population& DstMeasure::getPopulationCDF(unsigned instanceId, unsigned bin) {
  Slot* slot = instanceId < slotCount ? findSlot(instanceId) : nullptr;
  if (slot == nullptr || bin >= slot->populationsCDF.size() ||
      !slot->valid[bin]) {
    throw *this;
  }
  return slot->populationsCDF[bin];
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
  if (instanceId >= slotCount || !binSizeSet || !distLowerSet) throw *this;

  Slot* slot = findSlot(instanceId);
  if (slot == nullptr || slot->populations.empty()) return;
  const std::vector<Population>& bins = slot->populations;
  const std::vector<Population>& binsCDF = slot->populationsCDF;
  const unsigned n = bins[0].getSize();

  // Each histogram's four values are appended together and counted at once,
  // so that a histogram that fails leaves nothing behind and the ones before
  // it are never derived twice.
  for (unsigned i = slot->derivedLast; i < n; ++i) {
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

    slot->meanPopulation.addSample(mean);
    slot->medianPopulation.addSample(median);
    slot->percentile95Population.addSample(percentile95);
    slot->percentile99Population.addSample(percentile99);
    slot->derivedLast = i + 1;
  }
}

Population& DstMeasure::derivedPopulation(Population Slot::*member,
                                          unsigned instanceId) {
  if (instanceId >= slotCount) throw *this;
  computeDerivedStatistics(instanceId);
  // A slot that held nothing gets derived populations of its own, empty.
  return slots[instanceId].*member;
}

Population& DstMeasure::getMeanPopulation(unsigned instanceId) {
  return derivedPopulation(&Slot::meanPopulation, instanceId);
}

Population& DstMeasure::getMedianPopulation(unsigned instanceId) {
  return derivedPopulation(&Slot::medianPopulation, instanceId);
}

Population& DstMeasure::getPercentile95Population(unsigned instanceId) {
  return derivedPopulation(&Slot::percentile95Population, instanceId);
}

Population& DstMeasure::getPercentile99Population(unsigned instanceId) {
  return derivedPopulation(&Slot::percentile99Population, instanceId);
}

HistogramStatistics deriveHistogramStatistics(double binSize, double distLower,
                                              const double* mass,
                                              size_t bins) {
  // The same operations, in the same order, as computeDerivedStatistics:
  // the running sum is each bin's cumulative value as addSample forms it.
  HistogramStatistics s;
  for (size_t j = 0; j < bins; ++j) {
    s.mean += mass[j] * (distLower + binSize * static_cast<double>(j + 1));
  }
  // Walking upwards, the first bin past a threshold is the lowest one, where
  // the downward walk ends.
  bool median = false;
  bool p95 = false;
  bool p99 = false;
  double cumulativeSum = 0.0;
  for (size_t j = 0; j < bins && !p99; ++j) {
    cumulativeSum += mass[j];
    const double edge = distLower + binSize * static_cast<double>(j + 1);
    if (!median && cumulativeSum > 0.5) {
      median = true;
      s.median = edge;
    }
    if (!p95 && cumulativeSum > 0.95) {
      p95 = true;
      s.percentile95 = edge;
    }
    if (cumulativeSum > 0.99) {
      p99 = true;
      s.percentile99 = edge;
    }
  }
  return s;
}
