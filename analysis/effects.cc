#include <cerrno>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "analysis/varanto.h"

namespace {

// Adds to every column's sum `q`[c] the sign of column c in an experiment
// whose factors at the low level are the bits of `low`, times `m`. `row`
// is scratch space of the same size. Each sum gets sign x m, a product
// formed with the sign as a double, as a sum over the rows of a stored sign
// table would: the value is exact, and a NaN keeps its sign bit.
void addSigned(std::vector<double>& q, std::vector<double>& row, uint32_t k,
               uint32_t low, double m) {
  double* const r = row.data();
  r[0] = m;
  // The columns holding factor f are those without it, times f's sign.
  for (uint32_t f = 0; f < k; ++f) {
    const size_t half = size_t{1} << f;
    const double sign = (low >> f & 1) != 0 ? -1.0 : 1.0;
    for (size_t c = 0; c < half; ++c) r[half + c] = r[c] * sign;
  }
  double* const sums = q.data();
  const size_t n = q.size();
  for (size_t c = 0; c < n; ++c) sums[c] += r[c];
}

}  // namespace

std::string config::experimentPath(uint32_t i) const {
  return saveDir + "/" + save[i].saveFileName;
}

std::span<const double> config::selectedSamples(uint32_t i, bool id_valid,
                                                unsigned id) {
  const size_t n = selectedPopulation(i, id_valid, id);
  // The paired analysis left some runs out: the others, as pairExperiments
  // kept them.
  if (samplesFiltered) return pairedSamples[i];
  return save[i].response.getSamples(n);
}

size_t config::selectedPopulation(uint32_t i, bool id_valid, unsigned id) {
  const ResponseSamples& response = save[i].response;
  if (current.isStatistic()) {
    // A statistic names its instance itself.
    std::map<std::string, DstMeasure>& measures = save[i].data.getDstMeasures();
    if (measures.find(current.measure) == measures.end()) {
      throw DesignFailure(experimentPath(i) +
                              ": holds no distribution measure '" +
                              current.measure + "' (the response variable '" +
                              respVar + "')",
                          EINVAL);
    }
    const size_t n = response.find(current.id);
    if (n == response.getNumInstances()) {
      throw DesignFailure(experimentPath(i) + ": the distribution measure '" +
                              current.measure + "' has no histogram of "
                              "instance " + std::to_string(current.id),
                          EINVAL);
    }
    return n;
  }
  std::map<std::string, AvgMeasure>& measures = save[i].data.getAvgMeasures();
  // find(), not operator[]: a lookup must not insert an empty measure.
  auto found = measures.find(respVar);
  if (found == measures.end()) {
    throw DesignFailure(experimentPath(i) + ": holds no averaged measure '" +
                            respVar + "' (the response variable)",
                        EINVAL);
  }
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
    return n;
  }
  if (response.getNumInstances() == 0) {
    throw DesignFailure(experimentPath(i) + ": the response variable '" +
                            respVar + "' has no population",
                        EINVAL);
  }
  return 0;
}

bool scaledMean(std::span<const double> samples, bool log10Scale,
                double& mean, double& bad) {
  double sum = 0;
  if (!log10Scale) {
    for (double y : samples) sum += y;
  } else {
    for (double y : samples) {
      if (y <= 0) {
        bad = y;
        return false;
      }
      sum += std::log10(y);
    }
  }
  mean = sum / static_cast<double>(samples.size());
  return true;
}

void addSquares(std::span<const double> samples, bool log10Scale, double mean,
                double& ssy, double& errTot) {
  for (double raw : samples) {
    const double y = log10Scale ? std::log10(raw) : raw;
    ssy += y * y;
    errTot += (y - mean) * (y - mean);
  }
}

double config::responseMean(uint32_t i, std::span<const double> samples,
                            bool& valid) const {
  valid = !samples.empty();
  if (!valid) return -1.0;
  double mean = 0;
  double bad = 0;
  if (!scaledMean(samples, logScale, mean, bad)) {
    throw nonPositiveSample(i, bad);
  }
  return mean;
}

DesignFailure config::nonPositiveSample(uint32_t i, double y) const {
  std::ostringstream value;
  value << y;
  return DesignFailure(experimentPath(i) + ": the response variable '" +
                           respVar + "' has the sample " + value.str() +
                           ": the multiplicative model needs positive "
                           "responses",
                       EINVAL);
}

double config::responseSample(double y) const {
  return logScale ? std::log10(y) : y;
}

std::vector<double> config::responseMeans(bool id_valid, unsigned id) {
  const uint32_t n = static_cast<uint32_t>(std::exp2(numBasic()));
  std::vector<double> means(n);
  int64_t firstEmpty = -1;
  for (uint32_t i = 0; i < n; ++i) {
    bool valid = false;
    const ResponseSamples& response = save[i].response;
    if (!response.summarised()) {
      means[i] = responseMean(i, selectedSamples(i, id_valid, id), valid);
    } else {
      if (logScale != summaryScale) {
        throw std::logic_error("the samples were summarised on another scale");
      }
      const ResponseSamples::Summary& summary =
          response.getSummary(selectedPopulation(i, id_valid, id));
      if (summary.nonPositive) throw nonPositiveSample(i, summary.bad);
      valid = summary.count > 0;
      means[i] = valid ? summary.mean : -1.0;
    }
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
  if (pairBySeed) pairExperiments(id_valid, id);
  const uint32_t numEffects = static_cast<uint32_t>(std::exp2(numBasic()));
  effectMeans = responseMeans(id_valid, id);
  const std::vector<double>& means = effectMeans;

  // Each effect is summed over the experiments in table order, from 0.
  risp.assign(numEffects, 0.0);
  std::vector<double> row(numEffects);
  const uint32_t m = numBasic();
  const uint32_t all = m >= 32 ? ~uint32_t{0} : (uint32_t{1} << m) - 1;
  for (uint32_t i = 0; i < numEffects; ++i) {
    addSigned(risp, row, m, ~save[i].levels & all, means[i]);
  }
  for (double& effect : risp) effect /= numEffects;
  // In a fraction each column estimates its leader, which may be the
  // negated product of the basic factors.
  if (fraction) {
    for (uint32_t c = 1; c < numEffects; ++c) {
      if (aliases->getLeader(c).negative) risp[c] = -risp[c];
    }
  }
}
