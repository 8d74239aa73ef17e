// Parses arbitrary text as a measure configuration file and lists it. A
// failure must say why; a configuration that is read must list the same
// after its listing is turned back into entries and read again.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "measurement/configuration.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string listing(Configuration& c) {
  std::ostringstream os;
  c.dump(os);
  return os.str();
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (char ch : line) {
    if (ch == ';') {
      out.emplace_back();
    } else {
      out.back() += ch;
    }
  }
  return out;
}

// The entries that a listing stands for. A measure name may hold ";", so the
// fields are taken from both ends: the kind and the name first, the
// identifier (and statistic) and the five option fields last.
std::string entriesOf(const std::string& listed) {
  std::istringstream lines(listed);
  std::string line;
  std::string text;
  const char* const kHeads[] = {"save", "header", "trailer", "minruns",
                                "maxruns"};
  for (const char* head : kHeads) {
    std::getline(lines, line);
    const std::string value = line.substr(9);
    if (!value.empty()) text += std::string(head) + " " + value + "\n";
  }
  while (std::getline(lines, line)) {
    const std::vector<std::string> f = fields(line);
    const size_t tail = f[0] == "d" ? 7 : 6;
    check(f.size() >= tail + 2);
    const size_t at = f.size() - tail;  // the identifier
    std::string name = f[1];
    for (size_t i = 2; i < at; ++i) name += ";" + f[i];
    text += f[0] + " " + name + " " + f[at];
    if (f[0] == "d") text += " " + f[at + 1];
    const size_t o = f.size() - 5;
    if (f[o] == "1") text += " out " + f[o + 1];
    if (f[o + 2] == "1") text += " check " + f[o + 3] + " " + f[o + 4];
    text += "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_util::scratchDir() + "/measures.cfg";
  fuzz_util::writeBytes(path, data, size);
  Configuration c;
  try {
    c.parse(path);
  } catch (const Configuration& failed) {
    check(!failed.getFailure().empty());
    return 0;
  }
  const std::string listed = listing(c);
  const std::string again = entriesOf(listed);
  fuzz_util::writeBytes(path, reinterpret_cast<const uint8_t*>(again.data()),
                        again.size());
  Configuration d;
  try {
    d.parse(path);
  } catch (const Configuration&) {
    std::abort();
  }
  check(listing(d) == listed);
  return 0;
}
