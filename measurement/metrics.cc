#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "measurement/measure.h"

namespace {

// Writes the samples of `p` and " [mean, half-width]", ending the line.
void listPopulation(std::ostream& os, const Population& p, double cl) {
  bool valid;
  p.dump(os);
  os << " [" << p.mean(valid) << ", " << p.confInterval(valid, cl) << "]\n";
}

// Writes one line per valid bin of `instanceId`: "(instanceId, bin) = samples
// [mean, hw]", from the probability-mass or the cumulative populations.
void listBins(std::ostream& os, DstMeasure& measure, unsigned instanceId,
              double cl, bool cumulative) {
  const unsigned bins = measure.getSize(instanceId);
  for (unsigned j = 0; j < bins; ++j) {
    if (!measure.getValid(instanceId, j)) continue;
    const Population& p = cumulative ? measure.getPopulationCDF(instanceId, j)
                                     : measure.getPopulation(instanceId, j);
    os << "(" << instanceId << ", " << j << ") = ";
    listPopulation(os, p, cl);
  }
}

// The derived populations in report order, with the listing label and the
// report file suffix of each.
struct DerivedStatistic {
  Population& (DstMeasure::*get)(unsigned);
  const char* label;
  const char* suffix;
};

const DerivedStatistic kDerivedStatistics[] = {
    {&DstMeasure::getMedianPopulation, "median = ", "_q50.dat"},
    {&DstMeasure::getMeanPopulation, "mean   = ", "_avg.dat"},
    {&DstMeasure::getPercentile95Population, "q95    = ", "_95.dat"},
    {&DstMeasure::getPercentile99Population, "q99    = ", "_99.dat"},
};

// The identifier slots that a report walks, ascending: slot 0 and every slot
// that holds something. The other slots have no bins and empty derived
// populations, so they list nothing, and the bin files that they would open
// are opened by the slots that hold something; walking them would take time
// in proportion to the largest identifier instead of to the samples. Slot 0
// stays: without bin size or lower bound, reading its derived populations is
// where a report stops.
std::vector<unsigned> reportedSlots(const DstMeasure& measure) {
  std::vector<unsigned> ids = measure.getInstanceIds();
  if (measure.getSize() > 0 && (ids.empty() || ids.front() != 0))
    ids.insert(ids.begin(), 0);
  return ids;
}

// Appends ",mean,half-width" of `p` and ends the line.
void endLine(std::ostream& os, const Population& p, double cl) {
  bool valid;
  os << "," << p.mean(valid) << "," << p.confInterval(valid, cl) << "\n";
}

}  // namespace

Metrics::Metrics() : Object("Metrics") {}

void Metrics::addSample(std::string m, sample_t x, unsigned instanceId) {
  avgMeasures.try_emplace(std::move(m)).first->second.addSample(x, instanceId);
}

void Metrics::addSample(std::string m, sample_t x, unsigned instanceId,
                        unsigned bin) {
  dstMeasures.try_emplace(std::move(m))
      .first->second.addSample(x, instanceId, bin);
}

void Metrics::setBinSize(std::string m, sample_t binSize) {
  dstMeasures.try_emplace(std::move(m)).first->second.setBinSize(binSize);
}

void Metrics::setDistLower(std::string m, sample_t distLower) {
  dstMeasures.try_emplace(std::move(m)).first->second.setDistLower(distLower);
}

bool Metrics::checkConfidence(std::set<std::string>& metrics, double cl,
                              double th) {
  for (auto& [name, measure] : avgMeasures) {
    if (metrics.count(name) == 0) continue;
    measure.restartPopulation();
    const unsigned size = measure.getSize();
    for (unsigned k = 0; k < size; ++k) {
      const Population& p = measure.getPopulation();
      bool valid;
      const double mean = p.mean(valid);
      const double h = p.confInterval(valid, cl);
      if (p.getSize() == 1) return false;
      if (mean > 0 && 2 * h / mean > th) return false;
      measure.nextPopulation();
    }
  }
  return true;
}

void Metrics::dump(std::ostream& os, double cl, bool dist) {
  for (auto& [name, measure] : avgMeasures) {
    os << "averaged measure = " << name << "\n";
    measure.restartPopulation();
    const unsigned size = measure.getSize();
    for (unsigned k = 0; k < size; ++k) {
      os << "(" << measure.getPopulationId() << ") = ";
      listPopulation(os, measure.getPopulation(), cl);
      measure.nextPopulation();
    }
  }
  if (!dist) return;

  for (auto& [name, measure] : dstMeasures) {
    os << "distribution measure = " << name << "\n";
    for (unsigned i : reportedSlots(measure)) {
      listBins(os, measure, i, cl, false);
      listBins(os, measure, i, cl, true);
      for (const DerivedStatistic& stat : kDerivedStatistics) {
        const Population& p = (measure.*stat.get)(i);
        if (p.getSize() == 0) continue;
        os << "(" << i << ") " << stat.label;
        listPopulation(os, p, cl);
      }
    }
  }
}

void Metrics::dump(std::string savedir, std::string hdr, double cl, bool dist) {
  for (auto& [name, measure] : avgMeasures) {
    std::ostringstream lines;
    measure.restartPopulation();
    const unsigned size = measure.getSize();
    for (unsigned k = 0; k < size; ++k) {
      lines << hdr << "," << measure.getPopulationId();
      endLine(lines, measure.getPopulation(), cl);
      measure.nextPopulation();
    }
    appendReport(savedir + name + ".dat", lines.str());
  }
  if (!dist) return;

  for (auto& [name, measure] : dstMeasures) {
    for (unsigned i : reportedSlots(measure)) {
      for (bool cumulative : {false, true}) {
        std::ostringstream lines;
        const unsigned bins = measure.getSize(i);
        for (unsigned j = 0; j < bins; ++j) {
          if (!measure.getValid(i, j)) continue;
          // Edges come from the plain values, set or not.
          lines << hdr << "," << i << ","
                << measure.getDistLower() +
                       measure.getBinSize() * static_cast<double>(j + 1);
          endLine(lines,
                  cumulative ? measure.getPopulationCDF(i, j)
                             : measure.getPopulation(i, j),
                  cl);
        }
        appendReport(savedir + name + (cumulative ? "_cdf.dat" : "_pmf.dat"),
                     lines.str());
      }
      for (const DerivedStatistic& stat : kDerivedStatistics) {
        const Population& p = (measure.*stat.get)(i);
        if (p.getSize() == 0) continue;
        std::ostringstream line;
        line << hdr << "," << i;
        endLine(line, p, cl);
        appendReport(savedir + name + stat.suffix, line.str());
      }
    }
  }
}

void Metrics::appendReport(std::string path, const std::string& lines) {
  // A line break in the prefix or the name ends the file name there.
  const size_t lineBreak = path.find('\n');
  if (lineBreak != std::string::npos) path.erase(lineBreak);

  errno = 0;
  std::ofstream out(path, std::ios::out | std::ios::app);
  if (!out.is_open()) {
    const int cause = errno;
    failure = "cannot open " + path + ": " + std::strerror(cause);
    throw *this;
  }
  out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
  out.flush();
  int cause = errno;
  if (out) {
    out.close();
    cause = errno;
  }
  if (!out) {
    // A stream can fail without a system error behind it.
    failure = "write error on " + path + ": " +
              std::strerror(cause != 0 ? cause : EIO);
    throw *this;
  }
}
