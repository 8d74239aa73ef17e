#ifndef VARANTO_RUNS_PROCESS_H_
#define VARANTO_RUNS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "measurement/file_util.h"
#include "runs/replication.h"

// What a child of the study runner runs: a replication, the launcher of a
// Slurm task, or a Slurm command.
struct ProcessLaunch {
  std::vector<std::string> argv;  // argv[0] looked up on the PATH; no shell
  std::string workDir;            // "": this process's folder
  // The files that receive its standard output and standard error, created
  // or emptied; "" for a pipe that this process reads (getOutputFd,
  // getErrorFd).
  std::string stdoutPath;
  std::string stderrPath;
};

// One child process, the only way the runner starts any. The child runs in
// a process group of its own (ending the group ends whatever it started, and
// a Ctrl-C at the terminal reaches the runner, which decides), its standard
// input /dev/null, with default signal dispositions, an empty signal mask
// and the address space bound this process was started with (the hard
// limit), not the one it set for itself. What keeps the child from running
// the program (its folder, an output file, the program itself) comes back
// from reap() as kNotStarted; it is read when the child has ended, so that
// starting one child never waits for its exec. A child given a timeout that
// runs longer gets SIGTERM to its process group, SIGKILL kTimeoutGraceMs
// later, and ends as kTimedOut.
class Process {
 public:
  Process() = default;
  // Kills the group and reaps a child that was never reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `launch`. False, with `error` saying why, when no process could be
  // made.
  bool start(const ProcessLaunch& launch, std::string& error);

  pid_t getPid() const { return pid; }
  // Readable once the child has ended.
  int getEndFd() const { return endFd.get(); }
  // The read ends of the output pipes, -1 for output that goes to a file.
  int getOutputFd() const { return outFd.get(); }
  int getErrorFd() const { return errFd.get(); }
  // Sends `signal` to the child's process group (nothing once reaped).
  void signalGroup(int signal) const;
  // Gives the child `seconds` from now (when above 0) to end by itself.
  void setTimeout(double seconds);
  // Signals the group when its time is up; returns the milliseconds until
  // the next step, -1 when there is none.
  int enforceTimeout();
  // Waits for the child to end and says how it ended: kExited, kSignalled,
  // kTimedOut, or kNotStarted with the reason.
  ReplicationOutcome reap();

  // How long a child past its timeout has between SIGTERM and SIGKILL.
  static constexpr int kTimeoutGraceMs = 2000;

 private:
  using Clock = std::chrono::steady_clock;

  pid_t pid = -1;
  // When its time is up (max: never), and whether SIGTERM went for that.
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;
  Descriptor endFd;   // the child's process descriptor
  Descriptor execFd;  // the pipe the child reports a failed start on
  Descriptor outFd;
  Descriptor errFd;
  ProcessLaunch launch;
};

// Runs `argv` (no input) to its end and collects its output and its error
// output.
struct CommandResult {
  ReplicationOutcome outcome;
  std::string out;
  std::string err;
};
CommandResult runCommand(const std::vector<std::string>& argv);

#endif  // VARANTO_RUNS_PROCESS_H_
