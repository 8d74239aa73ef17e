// varanto-runs: see runs/commands.h.

#include <csignal>

#include "measurement/memory_limit.h"
#include "runs/commands.h"

int main(int argc, char** argv) {
  // Memory that input asks for beyond what the machine has must fail as
  // std::bad_alloc, not be granted and then end the process by a kill.
  limitAddressSpace();
  // A simulation that went away is a write error on the command file, not a
  // signal that ends the collection without a message.
  std::signal(SIGPIPE, SIG_IGN);
  return runVarantoRuns(argc, argv);
}
