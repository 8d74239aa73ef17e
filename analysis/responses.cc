/*
 * Parses response texts into ResponseChoice values and ties config's list of responses to the
 * sample sources held by each experiment. setResponses stores what was asked, listResponses then
 * fills sourceOf, which runs parallel to responses, and selectResponse(n) uses both to make one
 * response current. Selecting moves samples between an experiment's `loaded` list and its
 * `response`, so swappedSource must keep naming the source that is out of its slot.
 */
#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis/varanto.h"

const char* const kResponseStatistics[4] = {"mean", "median", "q95", "q99"};

namespace {

// A whole number from 0 to 4294967295 in decimal digits, the whole text.
bool readId(const std::string& text, uint32_t& id) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, id);
  // from_chars stops at the first character that is no digit, so ptr == end refuses "12x";
  // 4294967296 sets ec.
  return !text.empty() && ec == std::errc() && ptr == end;
}

int statisticOf(const std::string& name) {
  for (int k = 0; k < 4; ++k) {
    if (name == kResponseStatistics[k]) return k;
  }
  return -1;
}

}  // namespace

std::string ResponseChoice::label() const {
  if (!byId) return measure;
  std::string text = measure + ":" + std::to_string(id);
  if (isStatistic()) text += std::string(":") + kResponseStatistics[statistic];
  return text;
}

// Two instances of one averaged measure give the same variable; only label() tells them apart.
std::string ResponseChoice::variable() const {
  return isStatistic() ? label() : measure;
}

ResponseChoice responseOf(const std::string& variable) {
  ResponseChoice asked;
  asked.measure = variable;
  const size_t last = variable.rfind(':');
  // Besides refusing an empty name, last == 0 must leave here because last - 1 would wrap around.
  // For "delay:7:q95", last is 7 and middle is 5, which leaves "7" as the id.
  if (last == std::string::npos || last == 0) return asked;
  const size_t middle = variable.rfind(':', last - 1);
  if (middle == std::string::npos || middle == 0) return asked;
  uint32_t id = 0;
  const int statistic = statisticOf(variable.substr(last + 1));
  if (statistic < 0 ||
      !readId(variable.substr(middle + 1, last - middle - 1), id)) {
    // A text that does not fit NAME:ID:STATISTIC stays whole as the measure, colons included.
    return asked;
  }
  asked.measure = variable.substr(0, middle);
  asked.byId = true;
  asked.id = id;
  asked.statistic = statistic;
  return asked;
}

bool parseResponseItem(const std::string& item, uint32_t id,
                       ResponseChoice& asked) {
  asked = responseOf(item);
  if (asked.isStatistic()) return true;
  // NAME:ID, else NAME with the instance given.
  asked.byId = true;
  asked.id = id;
  const size_t colon = item.rfind(':');
  if (colon != std::string::npos) {
    uint32_t given = 0;
    // With id 3, "delay" gives instance 3 and "delay:7" instance 7, while "delay:q95" is refused.
    // `asked` is already changed by then.
    if (!readId(item.substr(colon + 1), given)) return false;
    asked.measure = item.substr(0, colon);
    asked.id = given;
  }
  return !asked.measure.empty();
}

void config::setResponses(std::vector<ResponseChoice> list, bool all) {
  manyResponses = true;
  allResponses = all;
  responses = std::move(list);
  keepSelected = false;
}

void config::selectResponse(size_t n) {
  current = responses.at(n);
  // Unlike at() above, this index is unchecked: listResponses must have filled sourceOf first.
  currentSource = sourceOf[n];
  respVar = current.variable();
  checkResponseName(
      respVar, std::vector<std::string>(namePrFac, namePrFac + numPrFac), {});
  selectById = current.byId;
  selectedId = current.id;
  // Each experiment's `response` is its loaded source, swapped in (and the
  // one before swapped back), not copied.
  const size_t source = sourceOf[n];
  // Instances of one measure share a source, so moving between them needs no swap.
  if (source == swappedSource) return;
  const uint32_t count = getNumColumns();
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<ResponseSamples>& loaded = save[i].loaded;
    if (swappedSource < loaded.size()) {
      std::swap(save[i].response, loaded[swappedSource]);
    }
    // Emptied first, so that a source missing here leaves no samples of the previous response
    // behind.
    save[i].response = ResponseSamples();
    if (source < loaded.size()) std::swap(save[i].response, loaded[source]);
  }
  swappedSource = source;
}

void config::listResponses(const std::vector<ResponseSource>& kept) {
  sources = kept;
  sourceOf.clear();
  if (!allResponses) {
    for (const ResponseChoice& asked : responses) {
      size_t s = 0;
      while (s < sources.size() &&
             !(sources[s].distribution == asked.isStatistic() &&
               sources[s].measure == asked.measure &&
               (!asked.isStatistic() ||
                sources[s].statistic == asked.statistic))) {
        // No match ends at sources.size(), an index past the last source. Ids are not compared for
        // averaged measures.
        ++s;
      }
      sourceOf.push_back(s);
    }
    return;
  }
  // Every instance of an averaged measure that every experiment holds, by
  // measure name, then instance.
  std::map<std::string, size_t> averaged;
  for (size_t s = 0; s < sources.size(); ++s) {
    if (!sources[s].distribution) averaged.emplace(sources[s].measure, s);
  }
  responses.clear();
  const uint32_t count = getNumColumns();
  for (const auto& [name, s] : averaged) {
    std::set<uint32_t> common;
    for (uint32_t i = 0; i < count; ++i) {
      std::set<uint32_t> here;
      if (s < save[i].loaded.size()) {
        const ResponseSamples& held = save[i].loaded[s];
        for (size_t n = 0; n < held.getNumInstances(); ++n) {
          here.insert(held.getInstance(n));
        }
      }
      // Experiment 0 seeds the set and the others only shrink it: {1,2,3} and {2,3,5} leave {2,3}.
      // An experiment without the source empties it.
      if (i == 0) {
        common = std::move(here);
      } else {
        std::set<uint32_t> both;
        std::set_intersection(common.begin(), common.end(), here.begin(),
                              here.end(), std::inserter(both, both.end()));
        common = std::move(both);
      }
    }
    for (uint32_t id : common) {
      ResponseChoice asked;
      asked.measure = name;
      asked.byId = true;
      asked.id = id;
      responses.push_back(asked);
      sourceOf.push_back(s);
    }
  }
}
