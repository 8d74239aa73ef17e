#ifndef VARANTO_MEASUREMENT_CONFIGURATION_H_
#define VARANTO_MEASUREMENT_CONFIGURATION_H_

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>

#include "measurement/object.h"

class WordReader;

// What to do with one measure instance (or one statistic of a distribution
// measure instance): store it, mark it for output, check its confidence.
struct MetricDescAvg {
  MetricDescAvg() = default;
  bool isRelevant() const { return relevant; }

  bool relevant = false;
  bool output = false;
  bool check = false;
  double outCL = 0.0;
  double CL = 0.0;
  double threshold = 0.0;
};

// The descriptors of the six statistics of a distribution measure instance.
struct MetricDescDst {
  MetricDescDst() = default;
  bool isRelevant() const {
    return pmf.isRelevant() || cdf.isRelevant() || mean.isRelevant() ||
           median.isRelevant() || percentile95.isRelevant() ||
           percentile99.isRelevant();
  }

  MetricDescAvg pmf;
  MetricDescAvg cdf;
  MetricDescAvg mean;
  MetricDescAvg median;
  MetricDescAvg percentile95;
  MetricDescAvg percentile99;
};

// Descriptors of the measure instances, by measure name and instance
// identifier, with the saved run data file's path and the bounds on the
// number of runs; filled from a measure configuration file.
class Configuration : public Object {
 public:
  Configuration();
  Configuration(const Configuration&) = default;

  std::string getOutputFileName() const { return outputFileName; }
  unsigned getMinReplics() const { return minReplics; }
  unsigned getMaxReplics() const { return maxReplics; }
  std::string getHeaderName() const { return headerName; }
  std::string getTrailerName() const { return trailerName; }

  // `valid` true and `dsc` set when an identifier not below `id` was
  // inserted for `s` (the default descriptor when `id` itself never was);
  // otherwise `valid` false and `dsc` unchanged.
  void getDescAvg(bool& valid, MetricDescAvg& dsc, std::string s, unsigned id);
  void getDescDst(bool& valid, MetricDescDst& dsc, std::string s, unsigned id);

  // Adds the entries of a measure configuration file. Throws a copy of the
  // configuration on failure; getFailure() then says where and why.
  void parse(std::string inputFileName);
  // The listing: one line per setting and per relevant descriptor, fields
  // separated by ";"; not in the file's syntax.
  void dump(std::ostream& os);
  // The configuration in the file's own syntax, one entry a line, reals in
  // the shortest form that reads back as the same number: parse() of it
  // gives the same configuration. Settings that are empty or 0 are left out.
  void print(std::ostream& os);

  // Cause of the last failure of parse(), "file:line: reason"; empty when
  // none.
  const std::string& getFailure() const { return failure; }

 private:
  void insert(std::string s, unsigned id, const MetricDescAvg& dsc);
  void insert(std::string s, unsigned id, std::string what,
              const MetricDescAvg& dsc);
  // The next word of `reader`; the empty word when none is left, which for
  // a `required` word is a failure at the end of `file`.
  std::string getNextWord(WordReader& reader, const std::string& file,
                          bool required);
  // Sets `failure` to "where: reason" and throws a copy of the configuration.
  [[noreturn]] void fail(const std::string& where, const std::string& reason);

  std::string outputFileName;
  uint32_t minReplics = 0;
  uint32_t maxReplics = 0;
  std::string headerName;
  std::string trailerName;
  // The descriptors of one measure name. Every identifier below `length`
  // (the largest one inserted plus one) has a descriptor; those never
  // inserted have the default one, which takes no memory, so that the memory
  // follows the entries of the file and not their identifiers.
  template <typename Descriptor>
  struct Descriptors {
    std::map<uint32_t, Descriptor> inserted;
    uint64_t length = 0;
  };

  std::map<std::string, Descriptors<MetricDescAvg>> avg;
  std::map<std::string, Descriptors<MetricDescDst>> dst;
  std::string failure;
};

#endif  // VARANTO_MEASUREMENT_CONFIGURATION_H_
