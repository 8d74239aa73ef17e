/*
 * Converts the text lines of a replication into the bytes of a run record, and checks the bytes of
 * such a record against the run and the response variable they must serve. The conversion
 * validates each line as it is read, groups samples and histograms by measure name, and hands the
 * groups to a RunRecordWriter once the input has ended. The check goes the other way: it loads the
 * bytes through Input into a Metrics and looks the response up there. The two functions share no
 * state, and both report bad content as an OutputError.
 */
#include "runs/replication_output.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "analysis/varanto.h"
#include "measurement/configuration.h"
#include "measurement/input.h"
#include "measurement/measure.h"
#include "measurement/run_record.h"

namespace {

// Longest measure name a record holds: the name field has room for the
// terminating zero byte too.
constexpr size_t kMaxName = kMaxNameLength - 1;
// How far from 1 the values of a histogram of probabilities may sum, for
// the rounding of the text they were printed as.
constexpr double kProbabilityTotalSlack = 1e-6;

[[noreturn]] void failLine(size_t line, const std::string& reason) {
  throw OutputError("line " + std::to_string(line) + ": " + reason);
}

// A carriage return counts as a separator, so lines ending in CR LF parse like others. A line of
// separators alone gives no words, and no word is ever empty.
std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  for (;;) {
    at = line.find_first_not_of(" \t\r\v\f", at);
    if (at == std::string::npos) break;
    const size_t end = line.find_first_of(" \t\r\v\f", at);
    // For the last word `end` is npos; the huge length that results is cut by substr to what is
    // left of the line.
    words.push_back(line.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end;
  }
  return words;
}

// The stop position catches trailing text such as "12abc", and isfinite catches "inf", "nan" and
// overflow such as "1e999", which strtod turns into infinity.
double realField(size_t line, const std::string& w, const char* what) {
  char* end = nullptr;
  errno = 0;
  const double x = std::strtod(w.c_str(), &end);
  if (w.empty() || *end != '\0' || !std::isfinite(x)) {
    failLine(line, std::string(what) + " \"" + w + "\" is not a finite number");
  }
  return x;
}

uint32_t instanceField(size_t line, const std::string& w) {
  // Ten digits are the length of 4294967295, and at most 9999999999 can reach strtoull, which
  // cannot overflow there; 4294967296 passes this test and fails the range test below. Checking
  // digits first also keeps out "-1", which strtoull would accept and wrap around.
  bool digits = !w.empty() && w.size() <= 10;
  for (char c : w) digits = digits && c >= '0' && c <= '9';
  const unsigned long long v = digits ? std::strtoull(w.c_str(), nullptr, 10) : 0;
  if (!digits || v > UINT32_MAX) {
    failLine(line, "the instance identifier \"" + w +
                       "\" is not a number from 0 to 4294967295");
  }
  return static_cast<uint32_t>(v);
}

// What a run record held, for a message about a response it lacks: "the
// replication printed x, y and the histograms of h", or "... nothing".
std::string printedMeasures(Metrics& metrics) {
  std::string averaged;
  for (auto& [name, measure] : metrics.getAvgMeasures()) {
    // An entry can exist without samples, and then counts as not printed.
    if (measure.getSize() == 0) continue;
    averaged += (averaged.empty() ? "" : ", ") + name;
  }
  std::string histograms;
  for (auto& [name, measure] : metrics.getDstMeasures()) {
    histograms += (histograms.empty() ? "" : ", ") + name;
  }
  if (averaged.empty() && histograms.empty()) {
    return "the replication printed no measure";
  }
  std::string text = "the replication printed " + averaged;
  if (!histograms.empty()) {
    text += (averaged.empty() ? "" : " and ") +
            std::string("the histograms of ") + histograms;
  }
  return text;
}

// The shape shared by all histograms of one measure, taken from the first one, with the bin values
// of each instance. `firstLine` serves the message about a later one that differs.
struct Histogram {
  double binSize = 0;
  double lower = 0;
  size_t bins = 0;
  size_t firstLine = 0;
  RunRecordWriter::Histograms values;
};

}  // namespace

std::string recordFromText(std::istream& in, uint32_t run) {
  // Entries in the order of their first line.
  std::vector<std::pair<std::string, RunRecordWriter::Samples>> avg;
  // Holds positions in `avg`, not pointers, because they stay valid when the vector grows.
  std::map<std::string, size_t> avgAt;
  std::vector<std::pair<std::string, Histogram>> dst;
  std::map<std::string, size_t> dstAt;
  std::set<std::pair<std::string, uint32_t>> avgSeen;
  std::set<std::pair<std::string, uint32_t>> dstSeen;

  std::string text;
  size_t line = 0;
  while (std::getline(in, text)) {
    // Counted before blank and comment lines are skipped, so that messages give the line's true
    // number in the output.
    ++line;
    const std::vector<std::string> w = splitWords(text);
    if (w.empty() || w[0][0] == '#') continue;
    // Three words make a sample and five or more a histogram; four would be a histogram without
    // bins.
    if (w.size() != 3 && w.size() < 5) {
      failLine(line, "expected NAME ID VALUE or NAME ID BIN_SIZE LOWER_BOUND "
                     "V1 ... VN, found " + std::to_string(w.size()) +
                         " words");
    }
    const std::string& name = w[0];
    if (name.size() > kMaxName || name.find('\0') != std::string::npos) {
      failLine(line, "a measure name holds at most " +
                         std::to_string(kMaxName) + " bytes and no zero byte");
    }
    const uint32_t id = instanceField(line, w[1]);
    if (w.size() == 3) {
      const double x = realField(line, w[2], "the value");
      if (!avgSeen.emplace(name, id).second) {
        failLine(line, "a second sample of " + name + " " + w[1] +
                           " in one run");
      }
      // The size before the append is the new entry's position. For the names a, b, a the
      // positions are 0, 1 and again 0, the last with `fresh` false.
      const auto [it, fresh] = avgAt.emplace(name, avg.size());
      if (fresh) avg.emplace_back(name, RunRecordWriter::Samples{});
      avg[it->second].second.emplace_back(id, x);
      continue;
    }
    const double binSize = realField(line, w[2], "the bin size");
    const double lower = realField(line, w[3], "the lower bound");
    std::vector<double> values;
    values.reserve(w.size() - 4);
    double total = 0;
    for (size_t i = 4; i < w.size(); ++i) {
      values.push_back(realField(line, w[i], "the bin value"));
      if (values.back() < 0) {
        failLine(line, "the bin value \"" + w[i] +
                           "\" is negative: a histogram holds counts or "
                           "probabilities");
      }
      total += values.back();
    }
    // Probabilities are stored as written; counts (any other total) as the
    // share of the total in each bin, which is what the record holds.
    if (!(total > 0) || !std::isfinite(total)) {
      // Bins that are each finite can still sum to infinity, as two of 1e308 do; dividing by that
      // would turn every share into 0.
      failLine(line, "the values of the histogram of " + name + " " + w[1] +
                         " sum to " + (total > 0 ? "more than a double holds"
                                                 : "0") +
                         ": no bin holds anything");
    }
    // Counts 2 3 5 sum to 10 and become 0.2 0.3 0.5. Three values of 0.3333333 sum to 0.9999999,
    // within the slack, and stay as they are.
    if (std::fabs(total - 1) > kProbabilityTotalSlack) {
      for (double& v : values) v /= total;
    }
    if (!dstSeen.emplace(name, id).second) {
      failLine(line, "a second histogram of " + name + " " + w[1] +
                         " in one run");
    }
    const auto [it, fresh] = dstAt.emplace(name, dst.size());
    if (fresh) {
      Histogram h;
      h.binSize = binSize;
      h.lower = lower;
      h.bins = values.size();
      h.firstLine = line;
      dst.emplace_back(name, std::move(h));
    }
    // Taken after the append above, which may move the entries. For a fresh entry the comparison
    // below holds trivially.
    Histogram& h = dst[it->second].second;
    // The record holds one bin size, lower bound and bin count per measure.
    if (h.binSize != binSize || h.lower != lower || h.bins != values.size()) {
      failLine(line, "the histograms of " + name +
                         " differ in bin size, lower bound or number of "
                         "values from the one on line " +
                         std::to_string(h.firstLine));
    }
    h.values.emplace_back(id, std::move(values));
  }
  // getline stops the same way at the end and on a read error; without this test, output cut off
  // by an error would pass as complete.
  if (in.bad()) throw OutputError("cannot read the output");

  // Input without any measure line is no error here; checkRecord is what refuses a record lacking
  // the response.
  RunRecordWriter writer(run);
  for (const auto& [name, samples] : avg) writer.addAvg(name, samples);
  for (const auto& [name, h] : dst) {
    writer.addDst(name, h.binSize, h.lower, h.values,
                  static_cast<uint32_t>(h.bins));
  }
  return writer.bytes();
}

void checkRecord(const std::string& bytes, uint32_t run,
                 const std::string& responseVar) {
  // The identifier is read straight from the first bytes, so they must exist. This and the
  // comparison below come before the costlier load.
  if (bytes.size() < kRecordIdSize) {
    throw OutputError(bytes.empty() ? "no run record"
                                    : "a run record cut short");
  }
  const uint32_t id = getU32(bytes.data());
  if (id != run) {
    throw OutputError("the run record is of run " + std::to_string(id) +
                      ", not of the seed " + std::to_string(run));
  }
  // A statistic of a distribution measure's histograms needs the histogram
  // of its instance.
  const ResponseChoice response = responseOf(responseVar);
  Configuration conf;
  Metrics metrics;
  Input input(conf, metrics);
  std::istringstream is(bytes);
  try {
    // Histogram values are not stored unless the response needs them: a
    // histogram's instance identifier sizes its measure, and the check of
    // an averaged response needs the averaged samples alone.
    input.readSingleRun(is, nullptr, true, !response.isStatistic(), nullptr);
  } catch (const Input& e) {
    throw OutputError("a damaged run record (" +
                      (e.getFailure().empty() ? std::string("cut short")
                                              : e.getFailure()) +
                      ")");
  } catch (const Object&) {
    throw OutputError("a damaged run record");
  } catch (const std::bad_alloc&) {
    // Sizes come from the record's own content, so running out of memory is reported as a fault of
    // this record.
    throw OutputError("a run record too large to load");
  }
  // The load stops after one run, so anything left means the bytes hold more than one record.
  if (is.peek() != std::char_traits<char>::eof()) {
    throw OutputError("bytes after the run record");
  }
  if (response.isStatistic()) {
    auto& histograms = metrics.getDstMeasures();
    const auto it = histograms.find(response.measure);
    std::vector<unsigned> ids;
    // A missing measure leaves `ids` empty, so it ends in the same error as a missing instance.
    if (it != histograms.end()) ids = it->second.getInstanceIds();
    if (std::find(ids.begin(), ids.end(), response.id) == ids.end()) {
      throw OutputError("no histogram of instance " +
                        std::to_string(response.id) + " of " +
                        response.measure + " (the response variable " +
                        responseVar + "); " + printedMeasures(metrics));
    }
    // The lookup below takes the whole of `responseVar` as the name of an averaged measure, which
    // does not apply to a statistic.
    return;
  }
  auto& measures = metrics.getAvgMeasures();
  const auto it = measures.find(responseVar);
  if (it == measures.end() || it->second.getSize() == 0) {
    throw OutputError("no sample of the response variable " + responseVar +
                      "; " + printedMeasures(metrics));
  }
}
