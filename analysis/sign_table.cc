#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "analysis/varanto.h"
#include "measurement/huge_heap.h"

namespace {

// The factor after the last "*" of a column name, or the whole name.
std::string lastFactor(const std::string& name) {
  const size_t star = name.rfind('*');
  return star == std::string::npos ? name : name.substr(star + 1);
}

// The last-declared factor of a non-empty set of factors (bit f standing for
// declared factor f), and the set without it.
uint32_t lastOf(uint32_t set) {
  return 31 - static_cast<uint32_t>(__builtin_clz(set));
}
uint32_t withoutLast(uint32_t set) {
  return set & ~(uint32_t{1} << lastOf(set));
}

// A column of the complete table: its name and its factors, bit f standing
// for declared factor f. The identity column has no factor.
struct Column {
  std::string name;
  uint32_t factors;
};

// The 2^k columns of a complete row in the row's (byte-wise) order: the
// identity column and, for every non-empty set of factors, their names
// joined by "*" in declared order.
std::vector<Column> completeColumns(const std::string* factorNames, uint32_t k,
                                    const std::string& identity) {
  const uint32_t n = uint32_t{1} << k;
  std::vector<Column> columns(n);
  columns[0] = {identity, 0};
  for (uint32_t set = 1; set < n; ++set) {
    // A set's name is the name of the set without its last-declared factor,
    // then "*" and that factor.
    const uint32_t rest = withoutLast(set);
    const std::string& last = factorNames[lastOf(set)];
    columns[set].factors = set;
    columns[set].name = rest == 0 ? last : columns[rest].name + "*" + last;
  }
  std::sort(columns.begin(), columns.end(),
            [](const Column& a, const Column& b) { return a.name < b.name; });
  return columns;
}

// Whether completion by names gives every row exactly `columns`: the factor
// names are not empty, hold no "*", and all column names differ (no factor
// is declared twice and the identity column is named like no factor or
// interaction). Otherwise a later column can replace an earlier one, or be
// missed.
bool namesAreRegular(const std::string* factorNames, uint32_t k,
                     const std::vector<Column>& columns) {
  for (uint32_t f = 0; f < k; ++f) {
    const std::string& name = factorNames[f];
    if (name.empty() || name.find('*') != std::string::npos) return false;
  }
  for (size_t c = 1; c < columns.size(); ++c) {
    if (columns[c].name == columns[c - 1].name) return false;
  }
  return true;
}

}  // namespace

uint32_t config::columnOrder(const std::string& name) {
  uint32_t order = 1;
  for (char c : name) {
    if (c == '*') ++order;
  }
  return order;
}

void config::completeRowByNames(std::map<std::string, int32_t>& row) const {
  const uint32_t k = numPrFac;
  std::map<std::string, uint32_t> declared;
  for (uint32_t f = 0; f < k; ++f) declared[namePrFac[f]] = f;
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

void config::completeMatrix() {
  const uint32_t k = numPrFac;
  const uint32_t n = static_cast<uint32_t>(std::exp2(numPrFac));
  const std::vector<Column> columns = completeColumns(namePrFac, k, respVar);
  const bool regular = namesAreRegular(namePrFac, k, columns);

  // value[set]: the sign of a set of factors in the current row, multiplied
  // as completion by names does it: the sign of the set without its
  // last-declared factor times that factor's sign.
  std::vector<int32_t> value(columns.size());
  std::vector<std::map<std::string, int32_t>::const_iterator> given(k);
  for (uint32_t s = 0; s < n; ++s) {
    adviseHugeHeap();
    std::map<std::string, int32_t>& row = save[s].valPrFa;
    // A row as the design file reader leaves it holds the identity column
    // and one sign per factor, nothing else; any other row, and any design
    // whose names can collide, is completed by names.
    bool plain = regular && row.size() == size_t{k} + 1;
    const auto identity = row.find(respVar);
    plain = plain && identity != row.end();
    for (uint32_t f = 0; plain && f < k; ++f) {
      given[f] = row.find(namePrFac[f]);
      plain = given[f] != row.end();
    }
    if (!plain) {
      completeRowByNames(row);
      continue;
    }

    value[0] = identity->second;
    for (uint32_t set = 1; set < n; ++set) {
      const uint32_t rest = withoutLast(set);
      const int32_t last = given[lastOf(set)]->second;
      value[set] = rest == 0 ? last : value[rest] * last;
    }
    // Nodes made in name order lie in memory in the order in which the later
    // steps walk them.
    row.clear();
    for (const Column& column : columns) {
      row.emplace_hint(row.end(), column.name, value[column.factors]);
    }
  }
}
