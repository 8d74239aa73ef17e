#ifndef VARANTO_RUNS_EXECUTOR_H_
#define VARANTO_RUNS_EXECUTOR_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runs/replication.h"

// Where a study's replications run. The runner's one loop hands
// replications to an executor and learns how they ended; it never knows
// whether they run as child processes or on a cluster. A replication is
// known by the key the runner gives it, unique among those not yet ended.
class Executor {
 public:
  virtual ~Executor() = default;

  struct Ended {
    uint64_t key;
    ReplicationOutcome outcome;
  };

  // How many more replications it takes now.
  virtual size_t getRoom() const = 0;
  // Replications started and not yet handed back.
  virtual size_t getRunning() const = 0;
  // Starts `rep` under `key`; an executor may hold it back until its next
  // wait, to hand several over at once. Returns false, with `outcome` of
  // kind kNotStarted saying why, when it cannot take the replication.
  virtual bool start(uint64_t key, const Replication& rep,
                     ReplicationOutcome& outcome) = 0;
  // Waits until at least one replication has ended or `stopFd` (when >= 0)
  // is readable, and returns those that have ended (possibly none when
  // `stopFd` woke it). Returns at once when none is running. A failure of
  // the executor itself throws std::runtime_error.
  virtual std::vector<Ended> wait(int stopFd) = 0;
  // Ends every replication not yet handed back and returns those that ended
  // by themselves before it could end them; the others are gone, with no
  // outcome.
  virtual std::vector<Ended> cancelAll() = 0;
};

#endif  // VARANTO_RUNS_EXECUTOR_H_
