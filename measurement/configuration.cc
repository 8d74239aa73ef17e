#include "measurement/configuration.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "measurement/stat.h"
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

// Whether `word` is a key or an option word of the file: where a value
// should be, it begins the next entry instead.
bool isKeyWord(const std::string& word) {
  static const char* const kKeyWords[] = {"save",    "header", "trailer",
                                          "minruns", "maxruns", "s",
                                          "d",       "out",     "check"};
  for (const char* k : kKeyWords)
    if (word == k) return true;
  return false;
}

// A real as the shortest text that reads back as the same double.
std::string shortest(double v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ec == std::errc() ? end : buf);
}

// The options of a descriptor in the file's syntax, each preceded by " ".
std::string optionsOf(const MetricDescAvg& dsc) {
  std::string text;
  if (dsc.output) text += " out " + shortest(dsc.outCL);
  if (dsc.check)
    text += " check " + shortest(dsc.CL) + " " + shortest(dsc.threshold);
  return text;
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
  auto optional = [&]() { return getNextWord(reader, file, false); };
  // The entry being read ("minruns", "s delay 2") and the line of its key.
  std::string entry;
  unsigned entryLine = 0;
  // The value `what` of the entry. An entry's values may continue on the
  // lines that follow, but a key word there begins the next entry: the value
  // is missing, and the key is no value.
  auto value = [&](const std::string& what) {
    std::string word = getNextWord(reader, file, true);
    if (reader.getLine() != entryLine && isKeyWord(word)) {
      fail(at(entryLine), entry + ": missing " + what + " (line " +
                              std::to_string(reader.getLine()) +
                              " begins with \"" + word + "\")");
    }
    return word;
  };
  auto count = [&](const std::string& what) {
    const std::string word = value(what);
    uint32_t n = 0;
    const char* end = word.data() + word.size();
    const auto [ptr, ec] = std::from_chars(word.data(), end, n);
    if (ec != std::errc() || ptr != end) {
      fail(at(reader.getLine()), entry + ": \"" + word +
                                     "\" is not a whole number from 0 to "
                                     "4294967295");
    }
    return n;
  };
  auto level = [&](const std::string& what) {
    const std::string word = value(what);
    double v = 0;
    if (word.find('\0') != std::string::npos ||
        !readConfidenceLevel(word.c_str(), v)) {
      fail(at(reader.getLine()),
           entry + ": the " + what + " \"" + word +
               "\" is not a confidence level (a number strictly between 0 "
               "and 1)");
    }
    return v;
  };
  auto width = [&](const std::string& what) {
    const std::string word = value(what);
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    if (end != word.c_str() + word.size() || !std::isfinite(v) || !(v > 0)) {
      fail(at(reader.getLine()), entry + ": the " + what + " \"" + word +
                                     "\" is not a positive number");
    }
    return v;
  };
  unsigned minLine = 0;
  unsigned maxLine = 0;

  std::string key = optional();
  while (!key.empty()) {
    entry = key;
    entryLine = reader.getLine();
    if (key == "save") {
      outputFileName = value("value");
    } else if (key == "header") {
      headerName = value("value");
    } else if (key == "trailer") {
      trailerName = value("value");
    } else if (key == "minruns") {
      minReplics = count("value");
      minLine = entryLine;
    } else if (key == "maxruns") {
      maxReplics = count("value");
      maxLine = entryLine;
    } else if (key == "s" || key == "d") {
      MetricDescAvg dsc;
      dsc.relevant = true;
      const std::string name = value("measure name");
      entry += " " + name;
      const std::string idWord = value("instance identifier");
      const unsigned instanceId =
          static_cast<uint32_t>(std::atoi(idWord.c_str()));
      entry += " " + idWord;
      std::string what;
      unsigned whatLine = 0;
      if (key == "d") {
        what = value("statistic");
        whatLine = reader.getLine();
        entry += " " + what;
      }
      // The option word is a key word itself; a missing option is found
      // below.
      std::string word = getNextWord(reader, file, true);
      if (word == "out") {
        dsc.output = true;
        dsc.outCL = level("level of out");
        word = optional();
      }
      if (word == "check") {
        dsc.check = true;
        dsc.CL = level("level of check");
        dsc.threshold = width("width of check");
        word = optional();
      }
      if (!dsc.output && !dsc.check) {
        // Storing is what every option does: 'out' alone only marks the
        // instance for the measure reports as well.
        fail(at(reader.getLine()),
             "entry '" + key + "' needs 'out' or 'check'; to store " +
                 (key == "s" ? "the measure" : "the statistic") +
                 " only, write '" + entry +
                 " out 0.90' (the level is that of its intervals in the "
                 "measure reports)");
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
  // The bounds may come in either order; with both given, a least number
  // of runs above the most could never be met.
  if (minLine != 0 && maxLine != 0 && minReplics > maxReplics) {
    fail(at(minLine), "minruns " + std::to_string(minReplics) +
                          " is above maxruns " + std::to_string(maxReplics) +
                          " (line " + std::to_string(maxLine) + ")");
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

void Configuration::print(std::ostream& os) {
  if (!outputFileName.empty()) os << "save " << outputFileName << "\n";
  if (!headerName.empty()) os << "header " << headerName << "\n";
  if (!trailerName.empty()) os << "trailer " << trailerName << "\n";
  if (minReplics != 0) os << "minruns " << minReplics << "\n";
  if (maxReplics != 0) os << "maxruns " << maxReplics << "\n";
  for (const auto& [name, descriptors] : avg) {
    for (const auto& [instanceId, dsc] : descriptors.inserted) {
      if (!dsc.isRelevant()) continue;
      os << "s " << name << " " << instanceId << optionsOf(dsc) << "\n";
    }
  }
  for (const auto& [name, descriptors] : dst) {
    for (const auto& [instanceId, entry] : descriptors.inserted) {
      for (const StatisticName& stat : kStatistics) {
        const MetricDescAvg& dsc = entry.*stat.member;
        if (!dsc.isRelevant()) continue;
        os << "d " << name << " " << instanceId << " " << stat.name
           << optionsOf(dsc) << "\n";
      }
    }
  }
}
