#include "measurement/configuration.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "measurement/word_reader.h"

namespace {

// The statistics of a distribution measure instance by name, in the order of
// the listing.
struct StatisticName {
  MetricDescAvg MetricDescDst::*member;
  const char* name;
};

const StatisticName kStatistics[] = {
    {&MetricDescDst::pmf, "pmf"},
    {&MetricDescDst::cdf, "cdf"},
    {&MetricDescDst::mean, "mean"},
    {&MetricDescDst::median, "median"},
    {&MetricDescDst::percentile95, "q95"},
    {&MetricDescDst::percentile99, "q99"},
};

// The member that the statistic name `what` selects, or null.
MetricDescAvg MetricDescDst::*statistic(const std::string& what) {
  for (const StatisticName& stat : kStatistics)
    if (what == stat.name) return stat.member;
  return nullptr;
}

// The descriptor of `instanceId` among `descriptors`: `valid` false when
// `instanceId` is not below their length.
template <typename Descriptors, typename Descriptor>
void lookUp(bool& valid, Descriptor& dsc, const Descriptors* descriptors,
            unsigned instanceId) {
  valid = descriptors != nullptr && instanceId < descriptors->length;
  if (!valid) return;
  const auto found = descriptors->inserted.find(instanceId);
  dsc = found == descriptors->inserted.end() ? Descriptor() : found->second;
}

// The five listing fields of a descriptor, each preceded by ";".
void listOptions(std::ostream& os, const MetricDescAvg& dsc) {
  os << ";" << (dsc.output ? "1" : "0") << ";";
  if (dsc.output) os << dsc.outCL;
  os << ";" << (dsc.check ? "1" : "0") << ";";
  if (dsc.check)
    os << dsc.CL << ";" << dsc.threshold;
  else
    os << ";";
  os << "\n";
}

}  // namespace

Configuration::Configuration() : Object("Configuration") {}

void Configuration::getDescAvg(bool& valid, MetricDescAvg& dsc, std::string s,
                               unsigned instanceId) {
  const auto found = avg.find(s);
  lookUp(valid, dsc, found == avg.end() ? nullptr : &found->second, instanceId);
}

void Configuration::getDescDst(bool& valid, MetricDescDst& dsc, std::string s,
                               unsigned instanceId) {
  const auto found = dst.find(s);
  lookUp(valid, dsc, found == dst.end() ? nullptr : &found->second, instanceId);
}

void Configuration::insert(std::string s, unsigned instanceId,
                           const MetricDescAvg& dsc) {
  Descriptors<MetricDescAvg>& descriptors = avg[std::move(s)];
  descriptors.inserted[instanceId] = dsc;
  descriptors.length = std::max(descriptors.length, uint64_t{instanceId} + 1);
}

void Configuration::insert(std::string s, unsigned instanceId, std::string what,
                           const MetricDescAvg& dsc) {
  // An unknown statistic fails with the name and identifier already counted:
  // lookups of them answer `valid` afterwards.
  Descriptors<MetricDescDst>& descriptors = dst[std::move(s)];
  descriptors.length = std::max(descriptors.length, uint64_t{instanceId} + 1);
  MetricDescAvg MetricDescDst::*member = statistic(what);
  if (member == nullptr) {
    failure = "unknown statistic '" + what + "'";
    throw *this;
  }
  descriptors.inserted[instanceId].*member = dsc;
}

void Configuration::fail(const std::string& where, const std::string& reason) {
  failure = where + ": " + reason;
  throw *this;
}

std::string Configuration::getNextWord(WordReader& reader,
                                       const std::string& file, bool required) {
  std::string word;
  if (!reader.next(word) && required) {
    fail(file + ":" + std::to_string(reader.getLine()), "missing value");
  }
  return word;
}

void Configuration::parse(std::string inputFileName) {
  const std::string& file = inputFileName;
  errno = 0;
  std::ifstream in(file);
  int cause = errno;
  // A directory opens as a stream whose reads fail; it is no configuration.
  struct stat st;
  if (in.is_open() && ::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    in.close();
    cause = EISDIR;
  }
  if (!in.is_open()) {
    fail(file, std::string("cannot open: ") +
                   std::strerror(cause != 0 ? cause : ENOENT));
  }

  WordReader reader(in);
  auto at = [&](unsigned line) { return file + ":" + std::to_string(line); };
  auto required = [&]() { return getNextWord(reader, file, true); };
  auto optional = [&]() { return getNextWord(reader, file, false); };

  std::string key = optional();
  while (!key.empty()) {
    if (key == "save") {
      outputFileName = required();
    } else if (key == "header") {
      headerName = required();
    } else if (key == "trailer") {
      trailerName = required();
    } else if (key == "minruns") {
      minReplics = static_cast<uint32_t>(std::atoi(required().c_str()));
    } else if (key == "maxruns") {
      maxReplics = static_cast<uint32_t>(std::atoi(required().c_str()));
    } else if (key == "s" || key == "d") {
      MetricDescAvg dsc;
      dsc.relevant = true;
      const std::string name = required();
      const unsigned instanceId =
          static_cast<uint32_t>(std::atoi(required().c_str()));
      std::string what;
      unsigned whatLine = 0;
      if (key == "d") {
        what = required();
        whatLine = reader.getLine();
      }
      std::string word = required();
      if (word == "out") {
        dsc.output = true;
        dsc.outCL = std::atof(required().c_str());
        word = optional();
      }
      if (word == "check") {
        dsc.check = true;
        dsc.CL = std::atof(required().c_str());
        dsc.threshold = std::atof(required().c_str());
        word = optional();
      }
      if (!dsc.output && !dsc.check) {
        fail(at(reader.getLine()),
             "entry '" + key + "' needs 'out' or 'check'");
      }
      if (key == "s") {
        insert(name, instanceId, dsc);
      } else {
        try {
          insert(name, instanceId, what, dsc);
        } catch (const Configuration&) {
          fail(at(whatLine), failure);  // adds where the statistic stands
        }
      }
      key = word;
      continue;
    } else {
      fail(at(reader.getLine()), "unknown entry '" + key + "'");
    }
    key = optional();
  }
}

void Configuration::dump(std::ostream& os) {
  os << "save:    " << outputFileName << "\n";
  os << "header:  " << headerName << "\n";
  os << "trailer: " << trailerName << "\n";
  os << "minruns: " << minReplics << "\n";
  os << "maxruns: " << maxReplics << "\n";
  for (const auto& [name, descriptors] : avg) {
    for (const auto& [instanceId, dsc] : descriptors.inserted) {
      if (!dsc.isRelevant()) continue;
      os << "s;" << name << ";" << instanceId;
      listOptions(os, dsc);
    }
  }
  for (const auto& [name, descriptors] : dst) {
    for (const auto& [instanceId, entry] : descriptors.inserted) {
      for (const StatisticName& stat : kStatistics) {
        const MetricDescAvg& dsc = entry.*stat.member;
        if (!dsc.isRelevant()) continue;
        os << "d;" << name << ";" << instanceId << ";" << stat.name;
        listOptions(os, dsc);
      }
    }
  }
}
