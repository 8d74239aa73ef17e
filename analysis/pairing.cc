/*
 * Pairs the experiments' runs by seed and derives each column's standard error from how its
 * estimate varies between seeds. pairExperiments keeps the seeds that all experiments hold and
 * records where each one's sample lies; compPairedErrors reads that commonSeeds and seedPositions,
 * so it has to run afterwards. Seed by seed it gathers one response per experiment, turns them
 * into one estimate per column with walshHadamard, and stores the errors that getPairedSq hands
 * out.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/varanto.h"

namespace {

// The seeds that `a` and `b` (both sorted) hold both, in ascending order.
std::vector<uint32_t> sharedSeeds(const std::vector<uint32_t>& a,
                                  const std::vector<uint32_t>& b) {
  std::vector<uint32_t> both;
  // A single merge pass, which misses matches unless both lists are sorted.
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
                        std::back_inserter(both));
  return both;
}

}  // namespace

void config::pairExperiments(bool id_valid, unsigned id) {
  const uint32_t n = getNumColumns();
  samplesFiltered = false;
  pairedSamples.clear();
  commonSeeds.clear();
  seedPositions.assign(n, {});
  runsLeftOut = 0;
  // Every experiment's seeds, sorted; a seed held twice cannot be paired.
  std::vector<std::vector<uint32_t>> seeds(n);
  for (uint32_t i = 0; i < n; ++i) {
    const ResponseSamples& response = save[i].response;
    const size_t pos = selectedPopulation(i, id_valid, id);
    if (response.summarised()) {
      throw std::logic_error("the paired analysis needs the samples kept");
    }
    const std::span<const double> samples = response.getSamples(pos);
    const std::span<const uint32_t> runIds = response.getRuns(pos);
    if (runIds.size() != samples.size()) {
      throw DesignFailure(experimentPath(i) +
                              ": the run identifiers of the samples are not "
                              "known: the paired analysis cannot pair them",
                          EINVAL);
    }
    std::vector<uint32_t>& own = seeds[i];
    own.assign(runIds.begin(), runIds.end());
    // Sorting brings equal seeds together for adjacent_find and meets the precondition of the set
    // operations below; runIds keeps the order read, which the positions need.
    std::sort(own.begin(), own.end());
    const auto twice = std::adjacent_find(own.begin(), own.end());
    if (twice != own.end()) {
      throw DesignFailure(
          experimentPath(i) + ": run " + std::to_string(*twice) +
              " holds more than one sample of the response variable '" +
              respVar +
              "': the paired analysis needs one sample per run and "
              "experiment",
          EINVAL);
    }
    // responseMeans reports the empty population.
    if (own.empty()) return;
    if (i == 0) {
      commonSeeds = own;
      continue;
    }
    const std::vector<uint32_t> both = sharedSeeds(commonSeeds, own);
    if (both.empty() && !commonSeeds.empty()) {
      throw DesignFailure(experimentPath(i) +
                              ": holds no run identifier (seed) that every "
                              "experiment before it holds: the paired "
                              "analysis cannot pair the experiments",
                          EINVAL);
    }
    commonSeeds = both;
  }
  // The first experiment that lacks a seed another one holds, and that seed.
  int64_t lacking = -1;
  uint32_t lackedSeed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // The common seeds are a subset of each experiment's, so the difference cannot go below zero.
    // With seeds {1,2,3} and {2,3,4}, {2,3} is common and 1 + 1 = 2 runs are left out.
    runsLeftOut += static_cast<int64_t>(seeds[i].size() - commonSeeds.size());
  }
  if (runsLeftOut > 0) {
    // A run left out means that some experiment lacks its seed, so this search always succeeds and
    // lacking is valid in the warning. In the example above it stops at experiment 0, which lacks
    // seed 4.
    for (uint32_t i = 0; i < n && lacking < 0; ++i) {
      for (uint32_t other = 0; other < n && lacking < 0; ++other) {
        std::vector<uint32_t> missing;
        std::set_difference(seeds[other].begin(), seeds[other].end(),
                            seeds[i].begin(), seeds[i].end(),
                            std::back_inserter(missing));
        if (!missing.empty()) {
          lacking = i;
          lackedSeed = missing.front();
        }
      }
    }
    fprintf(stderr,
            "varanto: warning: the paired analysis left out %lld runs whose "
            "run identifier (seed) not every experiment holds (%s has no run "
            "%u); it pairs the %zu seeds held by all\n",
            static_cast<long long>(runsLeftOut),
            experimentPath(static_cast<uint32_t>(lacking)).c_str(), lackedSeed,
            commonSeeds.size());
  }
  // Each common seed's position among the samples analysed: those read,
  // or, with runs left out, those kept in the order read.
  samplesFiltered = runsLeftOut > 0;
  if (samplesFiltered) pairedSamples.assign(n, {});
  for (uint32_t i = 0; i < n; ++i) {
    const ResponseSamples& response = save[i].response;
    const size_t pos = selectedPopulation(i, id_valid, id);
    const std::span<const double> samples = response.getSamples(pos);
    const std::span<const uint32_t> runIds = response.getRuns(pos);
    std::vector<uint32_t>& positions = seedPositions[i];
    positions.assign(commonSeeds.size(), 0);
    uint32_t kept = 0;
    for (size_t s = 0; s < runIds.size(); ++s) {
      const auto found = std::lower_bound(commonSeeds.begin(),
                                          commonSeeds.end(), runIds[s]);
      if (found == commonSeeds.end() || *found != runIds[s]) continue;
      // Runs read in the order 4, 3, 2 with {2,3} common keep the samples of 3 and 2, so the
      // positions by ascending seed are {1,0}.
      positions[static_cast<size_t>(found - commonSeeds.begin())] =
          samplesFiltered ? kept : static_cast<uint32_t>(s);
      ++kept;
      if (samplesFiltered) pairedSamples[i].push_back(samples[s]);
    }
  }
}

void config::compPairedErrors(bool id_valid, unsigned id) {
  const uint32_t n = getNumColumns();
  const uint32_t m = numBasic();
  // Shifting a 32-bit value by 32 is undefined, hence the separate case.
  const uint32_t all = m >= 32 ? ~uint32_t{0} : (uint32_t{1} << m) - 1;
  const size_t r = commonSeeds.size();
  pairedSq.assign(n, std::numeric_limits<double>::quiet_NaN());
  // One seed gives no spread to divide by r - 1, so the errors stay NaN.
  if (r < 2) return;
  std::vector<std::span<const double>> samples(n);
  for (uint32_t i = 0; i < n; ++i) {
    samples[i] = selectedSamples(i, id_valid, id);
  }
  // Welford's running mean and sum of squared deviations of every column's
  // per-seed estimates.
  std::vector<double> mean(n, 0.0);
  std::vector<double> m2(n, 0.0);
  std::vector<double> v(n);
  for (size_t j = 0; j < r; ++j) {
    // The seed's responses by the basic factors at their low level, then
    // their transform: v[c] = sum over the rows of the sign of column c
    // times the response.
    for (uint32_t i = 0; i < n; ++i) {
      // Complementing the levels sets a bit where the factor is low, and the transform subtracts
      // there. With one factor, the high response lands at 0 and the low one at 1, so v[1] becomes
      // high minus low.
      v[~save[i].levels & all] =
          responseSample(samples[i][seedPositions[i][j]]);
    }
    walshHadamard(v);
    const double count = static_cast<double>(j + 1);
    for (uint32_t c = 0; c < n; ++c) {
      double q = v[c] / n;
      // The sign is the same for every seed, so it turns mean[c] but leaves m2[c] as it is.
      if (fraction && c != 0 && aliases->getLeader(c).negative) q = -q;
      const double delta = q - mean[c];
      mean[c] += delta / count;
      // Needs delta from the old mean and q less the new one. Estimates 1 and 3 give m2 = 0, then
      // 2 × (3 - 2) = 2, and an error of sqrt(2 / 1 / 2) = 1.
      m2[c] += delta * (q - mean[c]);
    }
  }
  const double rr = static_cast<double>(r);
  for (uint32_t c = 0; c < n; ++c) {
    pairedSq[c] = std::sqrt(m2[c] / (rr - 1) / rr);
  }
}

// Works in place with sums and differences at doubling distances, without scaling; the caller
// divides by n. The length must be a power of two, or v[y + half] runs past the end. {1,2,3,4}
// becomes {3,-1,7,-1}, then {10,-2,-4,0}.
void walshHadamard(std::vector<double>& v) {
  const size_t n = v.size();
  for (size_t half = 1; half < n; half <<= 1) {
    for (size_t x = 0; x < n; x += 2 * half) {
      for (size_t y = x; y < x + half; ++y) {
        const double a = v[y];
        const double b = v[y + half];
        v[y] = a + b;
        v[y + half] = a - b;
      }
    }
  }
}

double config::getPairedSq(uint32_t c) const {
  // Also catches a call made before compPairedErrors has filled the vector.
  if (c >= pairedSq.size()) {
    throw std::out_of_range("column " + std::to_string(c) +
                            " has no paired standard error");
  }
  return pairedSq[c];
}

double config::getPooledRuns() const {
  return unequalCounts ? harmonicRuns : static_cast<double>(runs);
}
