#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "analysis/varanto.h"

namespace {

// Columns whose sums are added to at once, experiment after experiment:
// their sums fit the processor's first-level cache.
constexpr uint32_t kBlockFactors = 10;
// Of a block's factors, the first ones, whose signs are built as a row that
// the sums of every combination of the others reuse.
constexpr uint32_t kInnerFactors = 7;

// Adds to the sums `sums`[c] of the 2^k columns c of a block the sign of
// column c in an experiment whose factors at the low level are the bits of
// `low`, times `m`. `signs` is scratch space of 2^kInnerFactors values.
// Each sum gets sign x m, a product formed with signs as doubles, as a sum
// over the rows of a stored sign table would: the value is exact, and a NaN
// keeps its sign bit.
void addSigned(double* sums, double* signs, uint32_t k, uint32_t low,
               double m) {
  // Column c = (outer, inner): the sign of its first `innerFactors` factors
  // times that of the others.
  const uint32_t innerFactors = std::min(k, kInnerFactors);
  signs[0] = 1.0;
  for (uint32_t f = 0; f < innerFactors; ++f) {
    const size_t half = size_t{1} << f;
    const double sign = (low >> f & 1) != 0 ? -1.0 : 1.0;
    for (size_t c = 0; c < half; ++c) signs[half + c] = signs[c] * sign;
  }
  const size_t inner = size_t{1} << innerFactors;
  const uint32_t outerLow = low >> innerFactors;
  for (uint32_t outer = 0; outer < uint32_t{1} << (k - innerFactors);
       ++outer) {
    const double mOuter =
        m * (std::popcount(outerLow & outer) % 2 != 0 ? -1.0 : 1.0);
    double* const s = sums + outer * inner;
    for (size_t c = 0; c < inner; ++c) s[c] += mOuter * signs[c];
  }
}

}  // namespace

std::string config::experimentPath(uint32_t i) const {
  return saveDir + "/" + save[i].saveFileName;
}

std::span<const double> config::selectedSamples(uint32_t i, bool id_valid,
                                                unsigned id) {
  std::map<std::string, AvgMeasure>& measures = save[i].data.getAvgMeasures();
  // find(), not operator[]: a lookup must not insert an empty measure.
  auto found = measures.find(respVar);
  if (found == measures.end()) {
    throw DesignFailure(experimentPath(i) + ": holds no averaged measure '" +
                            respVar + "' (the response variable)",
                        EINVAL);
  }
  const ResponseSamples& response = save[i].response;
  if (id_valid) {
    const size_t n = response.find(id);
    if (n == response.getNumInstances()) {
      fprintf(stderr,
              "varanto: %s: the response variable '%s' has no population of "
              "instance %u\n",
              experimentPath(i).c_str(), respVar.c_str(), id);
      // The measure fails as the one that has no such population.
      found->second.getPopulation(id);
    }
    return response.getSamples(n);
  }
  if (response.getNumInstances() == 0) {
    throw DesignFailure(experimentPath(i) + ": the response variable '" +
                            respVar + "' has no population",
                        EINVAL);
  }
  return response.getSamples(0);
}

double config::responseMean(uint32_t i, std::span<const double> samples,
                            bool& valid) const {
  valid = !samples.empty();
  if (!valid) return -1.0;
  double sum = 0;
  if (!logScale) {
    for (double y : samples) sum += y;
    return sum / static_cast<double>(samples.size());
  }
  for (double y : samples) {
    if (y <= 0) {
      std::ostringstream value;
      value << y;
      throw DesignFailure(experimentPath(i) + ": the response variable '" +
                              respVar + "' has the sample " + value.str() +
                              ": the multiplicative model needs positive "
                              "responses",
                          EINVAL);
    }
    sum += std::log10(y);
  }
  return sum / static_cast<double>(samples.size());
}

double config::responseSample(double y) const {
  return logScale ? std::log10(y) : y;
}

std::vector<double> config::responseMeans(bool id_valid, unsigned id) {
  const uint32_t n = static_cast<uint32_t>(std::exp2(numPrFac));
  std::vector<double> means(n);
  int64_t firstEmpty = -1;
  for (uint32_t i = 0; i < n; ++i) {
    bool valid = false;
    means[i] = responseMean(i, selectedSamples(i, id_valid, id), valid);
    if (!valid && firstEmpty < 0) firstEmpty = i;
  }
  if (firstEmpty >= 0) {
    throw DesignFailure(experimentPath(static_cast<uint32_t>(firstEmpty)) +
                            ": the population of the response variable '" +
                            respVar + "' holds no sample",
                        EINVAL);
  }
  return means;
}

void config::compEffects(bool molModel, bool id_valid, unsigned id) {
  logScale = molModel;
  selectById = id_valid;
  selectedId = id;
  const uint32_t numEffects = static_cast<uint32_t>(std::exp2(numPrFac));
  const std::vector<double> means = responseMeans(id_valid, id);

  // Each effect is summed over the experiments in table order, from 0, a
  // block of columns at a time. In a block, the columns share their factors
  // beyond the first kBlockFactors, whose sign multiplies the means.
  risp.assign(numEffects, 0.0);
  const uint32_t blockFactors = std::min(numPrFac, kBlockFactors);
  const size_t block = size_t{1} << blockFactors;
  std::vector<double> signs(size_t{1} << kInnerFactors);
  const uint32_t all =
      numPrFac >= 32 ? ~uint32_t{0} : (uint32_t{1} << numPrFac) - 1;
  for (size_t first = 0; first < numEffects; first += block) {
    for (uint32_t i = 0; i < numEffects; ++i) {
      const uint32_t low = ~save[i].levels & all;
      const double sign =
          std::popcount(low & static_cast<uint32_t>(first)) % 2 != 0 ? -1.0
                                                                    : 1.0;
      addSigned(risp.data() + first, signs.data(), blockFactors, low,
                means[i] * sign);
    }
  }
  for (double& effect : risp) effect /= numEffects;
}
