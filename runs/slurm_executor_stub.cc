// Stands in for the Slurm executor in builds without it.
#include <stdexcept>

#include "runs/slurm_executor.h"

std::vector<ReplicationOutcome> runSlurmArrays(
    const std::vector<Replication>&, const SlurmOptions&, int) {
  throw std::runtime_error("this varanto-runs was built without the Slurm executor");
}
