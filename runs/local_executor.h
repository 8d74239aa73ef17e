#ifndef VARANTO_RUNS_LOCAL_EXECUTOR_H_
#define VARANTO_RUNS_LOCAL_EXECUTOR_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "runs/replication.h"

// Runs replications as child processes of this one, each in a process group
// of its own (so that ending it ends whatever it started), its standard
// input /dev/null, with the signal dispositions and the address space limit
// this process inherited rather than the ones it set for itself. Waiting
// sleeps on the children's process descriptors: no polling in a loop. A
// replication with a timeout that runs longer gets SIGTERM to its process
// group, SIGKILL `kTimeoutGraceMs` later, and ends as kTimedOut.
class LocalExecutor {
 public:
  LocalExecutor() = default;
  LocalExecutor(const LocalExecutor&) = delete;
  LocalExecutor& operator=(const LocalExecutor&) = delete;
  // Ends every replication still running (endAll).
  ~LocalExecutor();

  // Starts `rep` under `key`. Returns false, with `outcome` of kind
  // kNotStarted saying why, when no process could be made. A process that
  // cannot run the program (not found, an output file that cannot be made)
  // ends as a replication of kind kNotStarted.
  bool start(uint64_t key, const Replication& rep, ReplicationOutcome& outcome);

  size_t getRunning() const { return children.size(); }

  struct Ended {
    uint64_t key;
    ReplicationOutcome outcome;
  };
  // Waits until at least one replication has ended or `stopFd` (when >= 0)
  // is readable, and returns the replications that have ended (possibly
  // none when `stopFd` woke it). Returns at once when none is running.
  // Ends the replications whose time is up meanwhile.
  std::vector<Ended> wait(int stopFd);

  // Ends every running replication: SIGTERM to its process group, SIGKILL
  // to the groups still there after `graceMs` milliseconds; reaps them all.
  void endAll(int graceMs = 2000);

  // How long a replication past its timeout has between SIGTERM and SIGKILL.
  static constexpr int kTimeoutGraceMs = 2000;

 private:
  using Clock = std::chrono::steady_clock;
  struct Child {
    uint64_t key;
    pid_t pid;
    int pidfd;
    int execFd;  // read end of the pipe the child reports a failed start on
    Replication rep;
    // When its time is up (Clock::time_point::max() for never), and
    // whether it has been sent SIGTERM for that.
    Clock::time_point deadline;
    bool timedOut = false;
  };
  // Reaps `c`, which has ended, and closes its descriptor.
  static ReplicationOutcome reap(const Child& c);
  // Signals the replications whose time is up; returns the milliseconds
  // until the next deadline, -1 when there is none.
  int enforceTimeouts();

  std::vector<Child> children;
};

#endif  // VARANTO_RUNS_LOCAL_EXECUTOR_H_
