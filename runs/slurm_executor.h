#ifndef VARANTO_RUNS_SLURM_EXECUTOR_H_
#define VARANTO_RUNS_SLURM_EXECUTOR_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "runs/executor.h"
#include "runs/process.h"
#include "runs/replication.h"
#include "runs/slurm_task.h"

struct SlurmOptions {
  // Folder on the shared file system for the job script, task tables and
  // status files of the arrays (the study directory).
  std::string spoolDir;
  // At most this many replications submitted and not yet ended, waiting in
  // the queue or running.
  size_t maxInFlight = 1;
  // Extra sbatch options, split at white space (never given to a shell).
  std::string extraOptions;
  // Path of the varanto-runs executable that starts each task on the node.
  std::string launcher;
  // Replications per task of an array, which its tasks share: more than one
  // where a replication takes little longer than the cluster takes to start
  // a task. 0: the executor chooses, array by array, with
  // chooseReplicationsPerTask, and `maxInFlight` then counts tasks: up to
  // `maxInFlight` times the replications per task are in flight (at most
  // 10000, or `maxInFlight` if that is more).
  size_t perTask = 1;
};

// How many replications each task of an array runs when the executor
// chooses: enough that a task runs at least four times as long as the
// cluster takes to start it, `startSeconds`, given that a replication takes
// `replicationSeconds` on average; from 1 to kMaxReplicationsPerTask, and 1
// while either is unknown (not positive).
size_t chooseReplicationsPerTask(double replicationSeconds,
                                 double startSeconds);

// The state of every task of some arrays that the controller still knows,
// by (job id, task index).
using QueueStates = std::map<std::pair<std::string, size_t>, std::string>;

// The task states in squeue's answer of lines "JOB TASK STATE" (-o
// "%F %K %T"); a line that names no single task is passed over.
QueueStates readQueueStates(const std::string& answer);

// Ends what earlier runs of the study in `spool` left on Slurm, however
// they ended: the arrays that its record file names and those whose comment
// carries the study's tag (so also one submitted by a runner killed before
// it learned the job id), and the folders of those arrays. The arrays are
// cancelled and waited for, `VARANTO_SLURM_CANCEL_WAIT` seconds (default
// 60), until none of their tasks can still start or write; only then do the
// folders and the record go. False, with `running` naming the jobs that
// still run, when the wait ends first: then nothing is removed. The cluster
// is asked only when `askCluster` is true or the study directory holds a
// record or a folder of arrays, so that a study that never used Slurm needs
// none. Throws std::runtime_error when squeue or scancel fails.
bool endEarlierArrays(const std::string& spool, bool askCluster,
                      std::string& running);

// Runs replications as the tasks of Slurm job arrays. With `perTask` above
// one an array has a task for every `perTask` replications, and its tasks
// share its replications: each runs, one after another, those that it
// claims first, so that a task that ends early takes what is left. The
// replications
// started since the last submission go in as one array (as few as the
// cluster's MaxArraySize allows), so that replications keep flowing: as
// tasks end, new ones join the queue while the others run. A submission is
// made at once when none of this executor's tasks is in the queue, else when
// an eighth of `maxInFlight` waits or the first of them has waited a while
// (a twentieth of the time replications have taken so far, from a quarter
// of a second up to 30 s). Waiting reads the tasks' status files as they
// appear and asks squeue at growing intervals, from 2 to 8 seconds, only to
// learn of tasks that Slurm ended itself; it never polls in a busy loop.
//
// Before its first submission the executor records its folder in the
// spool folder's "slurm-active", and after every submission the job ids of
// its arrays with tasks not yet ended; each array's comment carries the
// study's tag and the folder, so that endEarlierArrays finds an array that
// the record does not name yet. A normal end removes the folder, then the
// record. Failures of sbatch, scontrol or scancel throw
// std::runtime_error with a message naming the command and its error
// output.
class SlurmExecutor : public Executor {
 public:
  explicit SlurmExecutor(const SlurmOptions& options);
  // Cancels what is left when a failure cut the work short (the file that
  // names the arrays stays for the next runner); removes the folder of the
  // arrays otherwise.
  ~SlurmExecutor() override;
  SlurmExecutor(const SlurmExecutor&) = delete;
  SlurmExecutor& operator=(const SlurmExecutor&) = delete;

  size_t getRoom() const override {
    return tasks.size() < capacity() ? capacity() - tasks.size() : 0;
  }
  size_t getRunning() const override { return tasks.size(); }
  bool start(uint64_t key, const Replication& rep,
             ReplicationOutcome& outcome) override;
  std::vector<Ended> wait(int stopFd) override;
  // Cancels the arrays (scancel) and waits a while for their tasks to end;
  // returns the replications that exited by themselves meanwhile.
  std::vector<Ended> cancelAll() override;

  // The sbatch calls made so far.
  size_t getSubmissions() const { return submissions; }
  // The replications per task of the next array.
  size_t getPerTask() const { return perTask; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Task {
    uint64_t key = 0;
    Replication rep;
    bool submitted = false;
    // Added to the table of an array whose tasks ran already.
    bool appended = false;
    size_t array = 0;   // the index of its array
    size_t taskId = 0;  // its position in the array's task table
    Clock::time_point submittedAt;
    // From its status file or the queue.
    bool statusRead = false;
    bool ready = false;  // its outcome is known for sure
    Clock::time_point firstSeenEnded;
    ReplicationOutcome outcome;
  };
  struct Array {
    std::string jobId;
    std::vector<size_t> serials;  // by position in its task table
    std::string table;            // the bytes of that table
    size_t unended = 0;
    size_t taskCount = 0;  // its tasks
    // Its tasks share its table (claiming its replications): always with
    // more than one replication a task, and when the executor chooses.
    bool shared = false;
    // Its tasks still pending were cancelled once every replication of its
    // table was claimed.
    bool idleDropped = false;
    // The least time, in seconds, from its submission to the start of one
    // of its tasks, as far as their status files tell; negative before.
    double startCost = -1;
  };

  // Replications in flight at most.
  size_t capacity() const {
    // A chosen count multiplies them, up to a bound that keeps the staged
    // replications and the task tables of a study of very short ones small.
    constexpr size_t kMostChosenInFlight = 10000;
    if (!choosing || perTask == 1) return options.maxInFlight;
    return std::max(options.maxInFlight,
                    std::min(options.maxInFlight * perTask,
                             kMostChosenInFlight));
  }
  // Sets `perTask` for the next array from what was observed, and says so
  // on standard error when it changes.
  void choosePerTask();
  void prepare();
  void writeActive();
  bool shouldSubmit(Clock::time_point now) const;
  Clock::duration submitDelay() const;
  void submit();
  // The queue is asked again from now on at the first interval.
  void watchQueueFromNow();
  // The entry of the task table for the task of serial `serial`.
  SlurmTask tableEntry(size_t serial) const;
  // The replications of array `index` that its tasks have claimed.
  size_t claimedCount(size_t index) const;
  // Adds the staged replications to the table of the shared array whose
  // tasks run the most replications, when they are enough; false, with
  // nothing changed, when none is.
  bool appendToRunningArray();
  void scanStatus();
  // Cancels the tasks still pending of each shared array whose
  // replications are all claimed.
  void dropIdleTasks();
  void handBack(std::vector<Ended>& out);
  // One replication of array `index` ended or left it; when it was the
  // last, the array's files go and so does the array. True then.
  bool leaveArray(size_t index);
  // Claims the entry of `t`, added to an array none of whose tasks can
  // still claim it, for the runner itself, so that none ever runs it; false
  // when a task claimed it first.
  bool claimForResubmission(const Task& t) const;
  std::vector<std::string> jobIds() const;
  void judgeByQueue(Clock::time_point now);
  size_t submittedUnended() const { return tasks.size() - staged.size(); }
  std::string statusPath(size_t serial) const;
  std::string logPath(size_t array, size_t task) const;
  std::string tablePath(size_t array) const;
  // The index of the array task that runs `t`: its position with a
  // replication per task; else the one that claimed it, if it is known yet.
  bool arrayTaskOf(const Task& t, size_t& task) const;
  // Judges `t`, which has no outcome yet, by the cluster's `state` of the
  // task that runs it (`found`: the controller still knows it).
  void judgeByState(Task& t, size_t task, const std::string& state,
                    bool found, Clock::time_point now);

  SlurmOptions options;
  std::string spool;
  std::string dir;  // the folder of this executor's arrays, once made
  std::string launcher;
  std::string tag;  // of the study, in the comment of each array
  size_t maxArray = 0;
  std::future<CommandResult> config;  // scontrol show config, asked at once
  int watch = -1;  // inotify on the status folder
  std::map<size_t, Task> tasks;  // by serial number: not yet handed back
  std::vector<size_t> staged;    // started, not yet submitted
  Clock::time_point stagedSince;
  std::map<size_t, Array> arrays;  // by index: with tasks not yet ended
  size_t nextSerial = 0;
  size_t nextArray = 0;
  Clock::duration queueInterval = std::chrono::seconds(2);
  Clock::time_point nextQueue;
  Clock::time_point lastQueueAnswer;
  std::chrono::milliseconds pollInterval{100};
  double runtimeSum = 0;  // seconds from submission to the end
  size_t runtimeCount = 0;
  size_t perTask = 1;
  bool choosing = false;  // perTask is the executor's choice
  double ranSum = 0;      // seconds that replications ran, by the launcher
  size_t ranCount = 0;
  std::vector<double> startCosts;  // of the last arrays that ended
  bool unsettled = false;  // cancelled tasks that may still run
  size_t submissions = 0;
};

#endif  // VARANTO_RUNS_SLURM_EXECUTOR_H_
