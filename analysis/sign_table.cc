#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "analysis/varanto.h"

// The sign table is not stored: the sign of column c in experiment i follows
// from c and the levels of i (savefile::levels). What the report needs
// besides are the columns' names and their byte-wise order.

namespace {

// The last-declared factor of a non-empty set of factors (bit f standing for
// declared factor f).
uint32_t lastOf(uint32_t set) {
  return 31 - static_cast<uint32_t>(__builtin_clz(set));
}

}  // namespace

std::string config::columnName(uint32_t c) const {
  if (c == 0) return respVar;
  if (fraction) return aliases->chainName(c);
  std::string name;
  for (uint32_t f = 0; f < numPrFac; ++f) {
    if ((c >> f & 1) == 0) continue;
    if (!name.empty()) name += '*';
    name += namePrFac[f];
  }
  return name;
}

uint32_t config::numBasic() const {
  return fraction ? fraction->numBasic() : numPrFac;
}

void config::completeMatrix() {
  const uint32_t n = static_cast<uint32_t>(std::exp2(numBasic()));
  if (n > 0 && columnNames.size() == n && byName.size() == n) {
    // Done before, for another response: only the identity column's name,
    // the response variable's, changes, and with it that column's place in
    // name order.
    columnNames[0] = respVar;
    byName.erase(std::find(byName.begin(), byName.end(), 0u));
    byName.insert(std::lower_bound(byName.begin(), byName.end(), respVar,
                                   [this](uint32_t c, const std::string& name) {
                                     return columnNames[c] < name;
                                   }),
                  0u);
    return;
  }
  columnNames.assign(n, std::string());
  columnOrders.assign(n, 0);
  if (n == 0) return;
  columnNames[0] = respVar;
  if (fraction) {
    // One column per alias set, named by its chain.
    for (uint32_t c = 1; c < n; ++c) {
      columnNames[c] = aliases->chainName(c);
      columnOrders[c] = aliases->getOrder(c);
    }
    sortByName();
    return;
  }
  for (uint32_t set = 1; set < n; ++set) {
    // A set's name is the name of the set without its last-declared factor,
    // then "*" and that factor.
    const uint32_t last = lastOf(set);
    const uint32_t rest = set & ~(uint32_t{1} << last);
    columnNames[set] = rest == 0 ? namePrFac[last]
                                 : columnNames[rest] + "*" + namePrFac[last];
    columnOrders[set] = static_cast<uint32_t>(__builtin_popcount(set));
  }
  sortByName();
}

void config::sortByName() {
  const uint32_t n = static_cast<uint32_t>(columnNames.size());
  byName.resize(n);
  std::iota(byName.begin(), byName.end(), 0);
  std::sort(byName.begin(), byName.end(), [this](uint32_t a, uint32_t b) {
    return columnNames[a] < columnNames[b];
  });
}
