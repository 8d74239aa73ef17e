#include <cmath>

#include "analysis/varanto.h"

namespace {

// The factor after the last "*" of a column name, or the whole name.
std::string lastFactor(const std::string& name) {
  const size_t star = name.rfind('*');
  return star == std::string::npos ? name : name.substr(star + 1);
}

}  // namespace

uint32_t config::columnOrder(const std::string& name) {
  uint32_t order = 1;
  for (char c : name) {
    if (c == '*') ++order;
  }
  return order;
}

void config::completeMatrix() {
  const uint32_t k = numPrFac;
  std::map<std::string, uint32_t> declared;
  for (uint32_t f = 0; f < k; ++f) declared[namePrFac[f]] = f;

  const uint32_t n = static_cast<uint32_t>(std::exp2(numPrFac));
  for (uint32_t s = 0; s < n; ++s) {
    std::map<std::string, int32_t>& row = save[s].valPrFa;
    // Pass p builds the columns of p factors from those of p - 1, each
    // extended with every factor declared after its last one, so that every
    // name lists its factors in declared order. Entries added during the walk
    // have order p and are passed over.
    for (uint32_t p = 2; p <= k; ++p) {
      for (auto entry = row.begin(); entry != row.end(); ++entry) {
        if (entry->first == respVar || columnOrder(entry->first) != p - 1) {
          continue;
        }
        auto last = declared.find(lastFactor(entry->first));
        const uint32_t start = last == declared.end() ? 0 : last->second + 1;
        for (uint32_t f = start; f < k; ++f) {
          row[entry->first + "*" + namePrFac[f]] =
              entry->second * row[namePrFac[f]];
        }
      }
    }
  }
}
