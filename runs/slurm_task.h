#ifndef VARANTO_RUNS_SLURM_TASK_H_
#define VARANTO_RUNS_SLURM_TASK_H_

#include <cstddef>
#include <string>
#include <vector>

#include "runs/replication.h"

// One task of a Slurm job array: the replication it runs and the file that
// receives its outcome when it ends.
struct SlurmTask {
  Replication replication;
  std::string statusPath;
};

// The most replications per task of a job array whose tasks share them.
inline constexpr size_t kMaxReplicationsPerTask = 1000;

// The task table of a job array, written by the runner and read on the node
// by `varanto-runs slurm-task TABLE INDEX`. Every string, whatever bytes it
// holds, is stored as a netstring, LENGTH ":" BYTES ",", with LENGTH in
// decimal digits; the table is
//
//   "varanto-runs task table 2\n" { task }
//   task = netstring(ARGC) netstring(TIMEOUT) status workDir stdout stderr
//          argv[0] .. argv[ARGC-1]
//
// with TIMEOUT the replication's timeout in whole milliseconds, 0 for none.
std::string encodeSlurmTasks(const std::vector<SlurmTask>& tasks);

// Task `index` of the table `bytes`. False with `error` set when `bytes` is
// not a whole table or holds no task `index`.
bool decodeSlurmTask(const std::string& bytes, size_t index, SlurmTask& task,
                     std::string& error);
// Tasks `first` to `first + count - 1` of the table `bytes`, those it holds
// (at least task `first`). False with `error` set when `bytes` is not a
// whole table or holds no task `first`.
bool decodeSlurmTasks(const std::string& bytes, size_t first, size_t count,
                      std::vector<SlurmTask>& tasks, std::string& error);

// When a replication ended within its task, as the launcher measured it on
// the node: seconds from the launcher's start to the replication's end, and
// the seconds the replication ran. Negative when unknown.
struct SlurmTiming {
  double sinceTaskStart = -1;
  double ran = -1;
};

// The status file of an ended task: a line "exited STATUS",
// "signalled SIGNAL", "timed-out" or "not-started REASON", and, when
// `timing` is known, a second line "times SINCE_TASK_START RAN" (seconds,
// decimal). The outcome kind kKilled never shows in a status file: a task
// killed by the cluster leaves none. Decoding leaves `timing` negative when
// the file holds no times.
std::string encodeSlurmStatus(const ReplicationOutcome& outcome,
                              const SlurmTiming& timing = {});
bool decodeSlurmStatus(const std::string& text, ReplicationOutcome& outcome,
                       SlurmTiming* timing = nullptr);

// `varanto-runs slurm-task TABLE INDEX [COUNT]` (argv[0] is the program):
// runs task INDEX of the task table TABLE in its folder, in a process group
// of its own, with its standard output and standard error going to its
// files, waits for it and writes its status file (by a rename, so that a
// reader sees it whole or not at all). When the folder TABLE.claims exists
// (it must with COUNT, the table's tasks per array task, above 1), the
// array's tasks share the table: array task INDEX goes through the table
// from task INDEX * COUNT round to the start, and runs, one after another,
// each task that it claims first, by creating the file TABLE.claims/N (N
// the task's position) that must not exist, and writing INDEX and a
// newline to it; each writes its status file as it ends. A task that finds
// every entry claimed reads TABLE again and goes on with the entries that
// were added after the ones it read (the runner writes the table anew with
// them), until no more are.
// A replication still running at its timeout gets SIGTERM to its process
// group and SIGKILL two seconds later. A SIGTERM, SIGINT or SIGHUP that
// ends the launcher (the cluster cancelling the task) goes to the running
// replication's group first; the ones after it never start. Returns the
// exit status of the first replication that did not exit with 0 (0 when
// all did): its exit status, 128 + the signal that ended it, 124 when its
// time ran out, or 127 when it could not be started.
int slurmTaskMain(int argc, char** argv);

#endif  // VARANTO_RUNS_SLURM_TASK_H_
