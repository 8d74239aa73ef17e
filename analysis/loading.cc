#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "analysis/varanto.h"
#include "measurement/configuration.h"
#include "measurement/huge_heap.h"
#include "measurement/input.h"

void config::loadData() {
  // No measure configuration file: every sample read is stored.
  Configuration configuration;
  const uint32_t n = static_cast<uint32_t>(exp2(numPrFac));
  for (uint32_t i = 0; i < n; ++i) {
    adviseHugeHeap();
    Input input(configuration, save[i].data);
    const std::string path = saveDir + "/" + save[i].saveFileName;
    bool whole = false;
    try {
      whole = input.recoverData(path, true, respVar.c_str());
    } catch (const Object&) {
      // The file could not be opened or repaired; the entry point reports
      // the failing Input itself.
      if (!input.getFailure().empty()) {
        fprintf(stderr, "varanto: %s\n", input.getFailure().c_str());
      }
      throw;
    }
    if (!whole) {
      fputs("One savefile is bad!\n", stderr);
      throw DesignFailure(path + ": damaged (" + input.getFailure() +
                              "); repaired, original bytes kept in " + path +
                              ".old",
                          EINVAL);
    }
  }
}
