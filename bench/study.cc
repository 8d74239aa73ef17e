/*
 * Builds a synthetic study in memory: the design text, and for each experiment a stream of run
 * records whose response follows a known model. Names and bit-coded factor levels come from shared
 * helpers, so the design text and the records agree. Records draw from one generator in a fixed
 * order, so adding, dropping or reordering a draw changes all later values.
 */
#include "bench/study.h"

#include <cstdio>

namespace {

// Name field length: the name and its zero byte.
uint64_t fieldBytes(const std::string& name) { return name.size() + 1; }

// Two digits is a minimum, not a limit: 7 gives "f07" and 100 gives "f100".
std::string numbered(const char* prefix, uint32_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "%s%02u", prefix, n);
  return b;
}

// Sign of factor j in experiment s.
double sign(uint32_t s, uint32_t j) { return (s >> j) & 1 ? 1.0 : -1.0; }

}  // namespace

double meanResponse(const StudyShape& shape, uint32_t s) {
  double y = 100.0;
  // Factor 0 shifts the mean by 10, factor 1 by 5. With k = 2 and s = 1 the result is 100 + 10 - 5
  // - 3 = 102.
  for (uint32_t j = 0; j < shape.k; ++j) y += sign(s, j) * 10.0 / (j + 1);
  if (shape.k >= 2) y += 3.0 * sign(s, 0) * sign(s, 1);
  return y;
}

uint64_t StudyShape::recordBytes() const {
  uint64_t bytes = kEmptyRecordSize;
  // Each name is measured separately because its length grows from index 100 on.
  for (uint32_t m = 0; m < avgMeasures; ++m)
    bytes += 8 + fieldBytes(avgName(m)) + 12 * uint64_t{avgInstances};
  for (uint32_t m = 0; m < dstMeasures; ++m)
    bytes += 28 + fieldBytes(dstName(m)) +
             uint64_t{dstInstances} * (4 + 8 * uint64_t{bins});
  return bytes;
}

uint64_t StudyRng::next() {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, which a double holds exactly, so rounding can never yield 1.0.
double StudyRng::uniform() { return (next() >> 11) * 0x1.0p-53; }

std::string factorName(uint32_t j) { return numbered("f", j); }
std::string avgName(uint32_t m) { return numbered("avg", m); }
std::string dstName(uint32_t m) { return numbered("dst", m); }
std::string responseName() { return avgName(0); }

std::string saveFileName(const StudyShape& shape, uint32_t s) {
  // With a null buffer snprintf only returns the length: k = 10 gives "1023", width 4, and s = 7
  // becomes "e0007.sav".
  int width = std::snprintf(nullptr, 0, "%u", shape.experiments() - 1);
  char b[48];
  std::snprintf(b, sizeof b, "e%0*u.sav", width, s);
  return b;
}

std::string designText(const StudyShape& shape, const std::string& saveDir) {
  std::string text = "# synthetic 2^k r study\n";
  text.append("savefile_dir ").append(saveDir).append("\n");
  text.append("response_var ").append(responseName()).append("\n");
  text.append("num_pr_factors ").append(std::to_string(shape.k));
  for (uint32_t j = 0; j < shape.k; ++j) text.append(" ").append(factorName(j));
  text.append("\n");
  for (uint32_t s = 0; s < shape.experiments(); ++s) {
    text.append(saveFileName(shape, s));
    for (uint32_t j = 0; j < shape.k; ++j)
      text.append(" ").append(factorName(j)).append((s >> j) & 1 ? " 1" : " 0");
    text.append("\n");
  }
  return text;
}

// The multiplier is odd, so different experiments under one seed start from different generator
// states, and each can be generated alone.
ExperimentRecords::ExperimentRecords(const StudyShape& studyShape, uint32_t s)
    : shape(studyShape),
      rng(studyShape.seed ^ (uint64_t{s} + 1) * 0xd1342543de82ef95ULL),
      mean(meanResponse(studyShape, s)),
      samples(studyShape.avgInstances),
      histograms(studyShape.dstInstances) {
  for (uint32_t m = 0; m < shape.avgMeasures; ++m)
    avgNames.push_back(avgName(m));
  for (uint32_t m = 0; m < shape.dstMeasures; ++m)
    dstNames.push_back(dstName(m));
  for (uint32_t i = 0; i < shape.dstInstances; ++i)
    histograms[i] = {i, std::vector<double>(shape.bins)};
}

bool ExperimentRecords::appendNext(std::string& out) {
  if (run == shape.runs) return false;
  // Raises the counter before use, so identifiers start at 1.
  RunRecordWriter w(++run);
  for (uint32_t m = 0; m < shape.avgMeasures; ++m) {
    for (uint32_t i = 0; i < shape.avgInstances; ++i) {
      double noise = rng.uniform();
      samples[i] = {
          i, m == 0 ? mean + i + kNoise * (noise - 0.5) : 1000.0 * noise};
    }
    w.addAvg(avgNames[m], samples);
  }
  for (uint32_t m = 0; m < shape.dstMeasures; ++m) {
    for (auto& histogram : histograms) {
      std::vector<double>& values = histogram.second;
      double total = 0.0;
      for (double& v : values) total += v = rng.uniform();
      // Scales the histogram to sum to 1, up to rounding.
      for (double& v : values) v /= total;
    }
    w.addDst(dstNames[m], 0.5, 0.0, histograms, shape.bins);
  }
  w.appendTo(out);
  return true;
}

void appendExperiment(std::string& out, const StudyShape& shape, uint32_t s) {
  // Reserves the full size once, so appending records need not regrow the string.
  out.reserve(out.size() + shape.experimentBytes());
  ExperimentRecords records(shape, s);
  while (records.appendNext(out)) {
  }
}
