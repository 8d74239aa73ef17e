#ifndef VARANTO_MEASUREMENT_MEASURE_H_
#define VARANTO_MEASUREMENT_MEASURE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "measurement/object.h"
#include "measurement/stat.h"

// The samples of one instance of one measure, one per run, oldest first.
// Storage starts with room for 1024 samples and grows by 1024 samples, or by
// half its size once that is more.
class Population {
 public:
  Population() = default;

  unsigned getSize() const { return static_cast<unsigned>(population.size()); }
  void addSample(sample_t x) {
    if (population.size() == population.capacity()) grow();
    population.push_back(x);
  }
  // Sample `i`; past the end: `valid` false and 0.0.
  sample_t getSample(bool& valid, unsigned i) const;
  double mean(bool& valid) const;
  double confInterval(bool& valid, double cl) const;
  // The samples separated by ", ", in the stream's current format.
  void dump(std::ostream& os) const;

  typedef std::vector<sample_t> Samples;
  // The samples themselves, for callers that walk them in bulk.
  const Samples& getSamples() const { return population; }

 private:
  // Raises the capacity by one step.
  void grow();

  Samples population;
};

// One named scalar measure: one Population per instance identifier, walked in
// ascending identifier order with a cursor (restartPopulation, then getSize()
// times getPopulation()/getPopulationId() and nextPopulation()).
class AvgMeasure : public Object {
 public:
  AvgMeasure();
  // A copy holds every population; its cursor is unset.
  AvgMeasure(const AvgMeasure& other);
  AvgMeasure& operator=(const AvgMeasure& other);

  // Returns the population of `id`, through which a caller may add further
  // samples of `id`.
  Population& addSample(sample_t x, unsigned id);
  bool getValid(unsigned id) const;
  // Throws a copy of the measure when `id` has no population.
  Population& getPopulation(unsigned id);
  unsigned getSize() const;

  void restartPopulation();
  void nextPopulation();
  // Throw a copy of the measure when the cursor is unset or at the end.
  Population& getPopulation();
  unsigned getPopulationId();

 private:
  typedef std::map<uint32_t, Population> PopulationMap;
  PopulationMap populations;
  PopulationMap::iterator it;
  bool cursorSet = false;
};

// One named histogram measure: per instance identifier and bin, the
// probability-mass and cumulative populations, plus the populations of the
// mean, median and percentiles derived lazily from each histogram.
//
// Every identifier below the largest one stored has a slot; only those that
// hold something take memory, so a histogram under identifier 2^26 costs no
// more than one under identifier 0. Walk the slots that hold something with
// getInstanceIds(); the others have no bins and empty derived populations.
class DstMeasure : public Object {
 public:
  DstMeasure();
  DstMeasure(const DstMeasure&) = default;

  // Bins of one histogram must arrive in increasing order starting at bin 0:
  // the cumulative values come from one running sum shared by all measures.
  void addSample(sample_t x, unsigned id, unsigned bin);
  // Number of identifier slots: largest identifier stored plus one, 0 when
  // none; 4294967295 when identifier 4294967295 itself is stored.
  unsigned getSize() const;
  // The identifiers whose slots hold something (bins, or derived populations
  // asked for), ascending: a walk over these sees every sample that a walk
  // over every slot sees.
  std::vector<unsigned> getInstanceIds() const;
  // The following throw a copy of the measure for an identifier without a
  // slot, a bin out of range or (the population getters) a bin never filled.
  unsigned getSize(unsigned id);
  bool getValid(unsigned id, unsigned bin);
  Population& getPopulation(unsigned id, unsigned bin);
  Population& getPopulationCDF(unsigned id, unsigned bin);

  void setBinSize(sample_t s);
  void setDistLower(sample_t s);
  sample_t getBinSize() const { return binSize; }
  sample_t getDistLower() const { return distLower; }
  bool getBinSizeSet() const { return binSizeSet; }
  bool getDistLowerSet() const { return distLowerSet; }

  // Brings the derived populations of `id` up to date with the histograms
  // received; throws a copy of the measure when `id` has no slot, bin size or
  // lower bound is unset, or a bin lacks a sample of some histogram.
  void computeDerivedStatistics(unsigned id);
  Population& getMeanPopulation(unsigned id);
  Population& getMedianPopulation(unsigned id);
  Population& getPercentile95Population(unsigned id);
  Population& getPercentile99Population(unsigned id);

 private:
  // What the slot of one identifier holds: per bin, the probability-mass and
  // cumulative populations and whether the bin was filled (three vectors of
  // one length), and the derived populations.
  struct Slot {
    std::vector<Population> populations;
    std::vector<Population> populationsCDF;
    std::vector<bool> valid;
    Population meanPopulation;
    Population medianPopulation;
    Population percentile95Population;
    Population percentile99Population;
    // Histograms already turned into derived statistics.
    uint32_t derivedLast = 0;
  };

  // The slot of `id` if it holds something, else null.
  Slot* findSlot(unsigned id);
  // The derived population `member` of `id` once it is up to date.
  Population& derivedPopulation(Population Slot::*member, unsigned id);

  // The slots that hold something, by identifier; the others are empty.
  std::map<uint32_t, Slot> slots;
  // Largest identifier stored plus one; 0 when none.
  uint64_t slotCount = 0;
  sample_t binSize = 0.0;
  sample_t distLower = 0.0;
  bool binSizeSet = false;
  bool distLowerSet = false;
};

// The four statistics that a DstMeasure derives from one histogram.
struct HistogramStatistics {
  double mean = 0.0;
  double median = 0.0;
  double percentile95 = 0.0;
  double percentile99 = 0.0;
};

// The statistics of one whole histogram of `bins` bin values `mass` (bin 0
// first) with the given bin size and lower bound, bit for bit as
// DstMeasure::computeDerivedStatistics derives them from a histogram that
// arrived bins 0 to bins - 1 under that bin size and lower bound: the mean of
// the bins' upper edges weighted by their values, and the upper edge of the
// lowest bin whose running sum of values exceeds 0.5, 0.95 and 0.99 (0 when
// none does).
HistogramStatistics deriveHistogramStatistics(double binSize, double distLower,
                                              const double* mass, size_t bins);

// The store of every measure that the runs of one experiment reported, by
// name; a measure is created on first use.
class Metrics : public Object {
 public:
  Metrics();
  Metrics(const Metrics&) = default;

  void addSample(std::string m, sample_t x, unsigned id);
  void addSample(std::string m, sample_t x, unsigned id, unsigned bin);
  void setBinSize(std::string m, sample_t binSize);
  void setDistLower(std::string m, sample_t distLower);

  std::map<std::string, AvgMeasure>& getAvgMeasures() { return avgMeasures; }
  std::map<std::string, DstMeasure>& getDstMeasures() { return dstMeasures; }

  // True when every population of every averaged measure named in `metrics`
  // has a full interval width (twice the half-width at `cl`) no larger than
  // `th` times its mean.
  bool checkConfidence(std::set<std::string>& metrics, double cl, double th);

  // Listing of every measure with every sample.
  void dump(std::ostream& os, double cl, bool dist);
  // Appends to the measure report files named `savedir` + measure name +
  // suffix. Throws a copy of the container when a file cannot be opened or
  // written; getFailure() then names the file.
  void dump(std::string savedir, std::string hdr, double cl, bool dist);

  // Cause of the last failure of this container, for the message of the
  // caller that catches it; empty when none.
  const std::string& getFailure() const { return failure; }

 private:
  // Opens `path` (cut at its first line break) for appending, writes `lines`
  // and closes it; throws a copy of the container, with `failure` set, when
  // any of the three fails.
  void appendReport(std::string path, const std::string& lines);

  std::map<std::string, AvgMeasure> avgMeasures;
  std::map<std::string, DstMeasure> dstMeasures;
  std::string failure;
};

#endif  // VARANTO_MEASUREMENT_MEASURE_H_
