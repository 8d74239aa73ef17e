#ifndef VARANTO_RUNS_SLURM_EXECUTOR_H_
#define VARANTO_RUNS_SLURM_EXECUTOR_H_

#include <string>
#include <vector>

#include "runs/replication.h"

struct SlurmOptions {
  // Folder on the shared file system for the job scripts, task tables and
  // status files of the arrays (the study directory).
  std::string spoolDir;
  // At most this many tasks of an array run at once (sbatch --array=...%N).
  unsigned maxParallel = 1;
  // Extra sbatch options, split at white space (never given to a shell).
  std::string extraOptions;
  // Path of the varanto-runs executable that starts each task on the node.
  std::string launcher;
};

// Runs every replication of `reps` on the Slurm cluster, as few job arrays
// as the cluster's MaxArraySize allows (read from `scontrol show config`),
// and waits for all of them without polling in a busy loop. Returns one
// outcome per replication, in the order of `reps`. When `stopFd` (>= 0)
// becomes readable, the arrays are cancelled (scancel) and the replications
// not yet ended come back as kKilled with detail "CANCELLED". A failure of
// sbatch or scontrol itself throws std::runtime_error with a message naming
// the command and its error output.
std::vector<ReplicationOutcome> runSlurmArrays(
    const std::vector<Replication>& reps, const SlurmOptions& options,
    int stopFd);

#endif  // VARANTO_RUNS_SLURM_EXECUTOR_H_
