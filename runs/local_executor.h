#ifndef VARANTO_RUNS_LOCAL_EXECUTOR_H_
#define VARANTO_RUNS_LOCAL_EXECUTOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "runs/executor.h"
#include "runs/process.h"
#include "runs/replication.h"

// Runs replications as child processes of this one (see Process), up to
// `jobs` at once. Waiting sleeps on the children's process descriptors: no
// polling in a loop. A replication with a timeout that runs longer gets
// SIGTERM to its process group, SIGKILL Process::kTimeoutGraceMs later, and
// ends as kTimedOut.
class LocalExecutor : public Executor {
 public:
  explicit LocalExecutor(size_t jobs) : maxRunning(jobs) {}
  LocalExecutor(const LocalExecutor&) = delete;
  LocalExecutor& operator=(const LocalExecutor&) = delete;
  // Ends every replication still running (endAll).
  ~LocalExecutor() override;

  size_t getRoom() const override {
    return children.size() < maxRunning ? maxRunning - children.size() : 0;
  }
  size_t getRunning() const override { return children.size(); }
  // A process that cannot run the program (not found, an output file that
  // cannot be made) ends as a replication of kind kNotStarted.
  bool start(uint64_t key, const Replication& rep,
             ReplicationOutcome& outcome) override;
  std::vector<Ended> wait(int stopFd) override;
  // Keeps the replications that have ended already, then ends the others
  // (endAll).
  std::vector<Ended> cancelAll() override;

  // Ends every running replication: SIGTERM to its process group, SIGKILL
  // to the groups still there after `graceMs` milliseconds; reaps them all.
  void endAll(int graceMs = 2000);

 private:
  // Reaps the children whose process descriptor is readable within
  // `timeoutMs` (-1: until one is, or `stopFd` is readable), ending those
  // whose time is up meanwhile.
  std::vector<Ended> reapEnded(int timeoutMs, int stopFd);

  size_t maxRunning;
  std::map<uint64_t, std::unique_ptr<Process>> children;
};

#endif  // VARANTO_RUNS_LOCAL_EXECUTOR_H_
