#ifndef VARANTO_BENCH_STUDY_H_
#define VARANTO_BENCH_STUDY_H_

// Synthetic 2^k r studies for the benchmarks: the design file and the run
// records of every experiment, made from a handful of parameters and a seed.
//
// Names: factors "f00", "f01", ...; averaged measures "avg00", "avg01", ...;
// distribution measures "dst00", ...; experiment s lives in "e<s>.sav" (s
// zero-padded to the width of the largest index) and has factor j at its
// high level when bit j of s is set. The response variable is "avg00", whose
// samples follow an additive model with known effects plus noise; every other
// value is noise.

#include <cstdint>
#include <string>
#include <vector>

#include "measurement/run_record.h"

struct StudyShape {
  uint32_t k = 10;            // primary factors
  uint32_t runs = 100;        // records (replications) per experiment
  uint32_t avgMeasures = 20;  // averaged entries per record
  uint32_t avgInstances = 4;  // samples per averaged entry
  uint32_t dstMeasures = 2;   // distribution entries per record
  uint32_t dstInstances = 4;  // histograms per distribution entry
  uint32_t bins = 50;         // values per histogram
  uint64_t seed = 1;

  uint32_t experiments() const { return uint32_t{1} << k; }
  // Bytes of one record and of one experiment's file.
  uint64_t recordBytes() const;
  uint64_t experimentBytes() const { return recordBytes() * runs; }
};

// Deterministic across platforms (splitmix64), unlike the standard
// distributions.
class StudyRng {
 public:
  explicit StudyRng(uint64_t seed) : state(seed) {}
  uint64_t next();
  // Uniform in [0, 1).
  double uniform();

 private:
  uint64_t state;
};

// Mean of the response's instance 0 in experiment s: effects that shrink
// with the factor's index and one two-factor interaction, always positive so
// that the multiplicative model applies too. Instance i adds i; each sample
// adds noise uniform in [-kNoise/2, kNoise/2).
double meanResponse(const StudyShape& shape, uint32_t s);
constexpr double kNoise = 10.0;

std::string factorName(uint32_t j);
std::string avgName(uint32_t m);
std::string dstName(uint32_t m);
std::string responseName();
std::string saveFileName(const StudyShape& shape, uint32_t s);

// The design file of the study, its saved run data files in `saveDir`.
std::string designText(const StudyShape& shape, const std::string& saveDir);

// The records of experiment `s`, one at a time, with run identifiers 1 to
// shape.runs. The same shape and experiment always give the same bytes.
class ExperimentRecords {
 public:
  ExperimentRecords(const StudyShape& shape, uint32_t s);

  // Appends the next record to `out`; false, appending nothing, after the
  // last one.
  bool appendNext(std::string& out);

 private:
  StudyShape shape;
  StudyRng rng;
  double mean;
  uint32_t run = 0;
  std::vector<std::string> avgNames;
  std::vector<std::string> dstNames;
  RunRecordWriter::Samples samples;
  RunRecordWriter::Histograms histograms;
};

// Appends the whole saved run data file of experiment `s` to `out`.
void appendExperiment(std::string& out, const StudyShape& shape, uint32_t s);

#endif  // VARANTO_BENCH_STUDY_H_
