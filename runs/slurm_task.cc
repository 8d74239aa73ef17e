#include "runs/slurm_task.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "measurement/file_util.h"

namespace {

const char kTableHeader[] = "varanto-runs task table 2\n";
const char kName[] = "varanto-runs slurm-task";
constexpr int kNotStarted = 127;
constexpr int kTimedOutStatus = 124;
// The longest timeout a table holds, in milliseconds: over 30 years.
constexpr size_t kMaxTimeoutMs = size_t{1} << 40;
// How long a replication past its timeout has between SIGTERM and SIGKILL.
constexpr int kTimeoutGraceMs = 2000;

// The replication's process group while it runs, for the handler that
// passes on a signal ending the launcher; 0 when there is none.
volatile sig_atomic_t replicationGroup = 0;

// The cluster ends a task by signalling its processes; the replication,
// in a group of its own, gets the signal from here too, then the launcher
// ends by it, writing no status.
void passOnAndEnd(int sig) {
  const pid_t group = replicationGroup;
  if (group > 0) ::kill(-group, sig);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void appendNetstring(std::string& out, const std::string& s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
  out += ',';
}

// Reads a netstring of `bytes` at `pos` into `s` and moves `pos` past it.
// Checks the length against what is left before taking it.
bool readNetstring(const std::string& bytes, size_t& pos, std::string& s) {
  size_t length = 0;
  size_t p = pos;
  const size_t maxDigits = 19;
  while (p < bytes.size() && bytes[p] >= '0' && bytes[p] <= '9') {
    if (p - pos == maxDigits) return false;
    length = length * 10 + static_cast<size_t>(bytes[p] - '0');
    ++p;
  }
  if (p == pos || p >= bytes.size() || bytes[p] != ':') return false;
  ++p;
  if (length > bytes.size() - p || bytes.size() - p - length < 1 ||
      bytes[p + length] != ',')
    return false;
  s.assign(bytes, p, length);
  pos = p + length + 1;
  return true;
}

// The decimal number `s`, at most `limit`; false for anything else.
bool readCount(const std::string& s, size_t limit, size_t& value) {
  if (s.empty() || s.size() > 19) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value <= limit;
}

bool readWholeFile(const std::string& path, std::string& bytes,
                   std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": cannot read: " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Writes `bytes` to `path` through a temporary file beside it and a rename:
// a reader on another machine sees the whole status or none.
bool writeAtomically(const std::string& path, const std::string& bytes,
                     std::string& error) {
  const std::string temporary = path + ".tmp";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = temporary + ": cannot create: " + std::strerror(errno);
    return false;
  }
  const int writeError = writeAll(fd, bytes.data(), bytes.size());
  if (writeError != 0 || ::fsync(fd) != 0) {
    error = temporary + ": cannot write: " +
            std::strerror(writeError != 0 ? writeError : errno);
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    error = temporary + ": cannot write: " + std::strerror(errno);
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = path + ": cannot rename into place: " + std::strerror(errno);
    return false;
  }
  return true;
}

// What the child tells the launcher through the exec pipe when it cannot
// become the replication: the step that failed and errno.
struct ExecFailure {
  int step;  // 0: entering the folder, 1: standard input, 2: exec
  int error;
};

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeReplication(const SlurmTask& task, char* const* argv,
                                    int out, int err, int reportFd) {
  ExecFailure failure{0, 0};
  ::setpgid(0, 0);
  if (::chdir(task.replication.workDir.c_str()) != 0) {
    failure = {0, errno};
  } else {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      failure = {1, errno};
    } else {
      // The replication starts with the signal dispositions and the
      // address space of a program started by hand: the launcher ignores
      // SIGPIPE, passes on the signals that end it and runs under the
      // address space bound of varanto-runs.
      for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct rlimit limit;
      if (::getrlimit(RLIMIT_AS, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_AS, &limit);
      }
      ::execvp(argv[0], argv);
      failure = {2, errno};
    }
  }
  ssize_t ignored = ::write(reportFd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(kNotStarted);
}

using Clock = std::chrono::steady_clock;

// Waits until the replication `pid` ends or `timeout` seconds from
// `started` have passed; then SIGTERM to its process group, and SIGKILL
// after the grace. Returns whether its time ran out. Leaves the child to
// be reaped.
bool endWhenTimeIsUp(pid_t pid, Clock::time_point started, double timeout) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  Clock::time_point deadline =
      started + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(timeout));
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())
            .count();
    pollfd p{pidfd, POLLIN, 0};
    const int n = ::poll(&p, 1, left <= 0 ? 0 : left > INT_MAX ? INT_MAX
                                                   : static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) break;
    if (Clock::now() < deadline) continue;
    ::kill(-pid, timedOut ? SIGKILL : SIGTERM);
    if (timedOut) break;
    timedOut = true;
    deadline = Clock::now() + std::chrono::milliseconds(kTimeoutGraceMs);
  }
  ::close(pidfd);
  return timedOut;
}

// Runs the replication of `task` to its end.
ReplicationOutcome runTask(const SlurmTask& task) {
  ReplicationOutcome outcome;
  outcome.kind = ReplicationOutcome::Kind::kNotStarted;
  const Replication& r = task.replication;
  if (r.argv.empty() || r.argv[0].empty()) {
    outcome.detail = "empty command";
    return outcome;
  }
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int out = ::open(r.stdoutPath.c_str(), flags, 0666);
  if (out < 0) {
    outcome.detail = r.stdoutPath + ": cannot create: " + std::strerror(errno);
    return outcome;
  }
  const int err = ::open(r.stderrPath.c_str(), flags, 0666);
  if (err < 0) {
    outcome.detail = r.stderrPath + ": cannot create: " + std::strerror(errno);
    ::close(out);
    return outcome;
  }
  std::vector<char*> argv;
  for (const std::string& a : r.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    outcome.detail = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(out);
    ::close(err);
    return outcome;
  }
  const Clock::time_point started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) becomeReplication(task, argv.data(), out, err, report[1]);
  const int forkError = errno;
  if (pid > 0) {
    // Also here, so that the group exists before anyone signals it.
    ::setpgid(pid, pid);
    replicationGroup = pid;
  }
  ::close(report[1]);
  ::close(out);
  if (pid < 0) {
    ::close(report[0]);
    ::close(err);
    outcome.detail = std::string("cannot fork: ") + std::strerror(forkError);
    return outcome;
  }
  ExecFailure failure{};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  bool timedOut = false;
  if (got != static_cast<ssize_t>(sizeof failure) && r.timeout > 0) {
    timedOut = endWhenTimeIsUp(pid, started, r.timeout);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  replicationGroup = 0;
  if (timedOut) ::kill(-pid, SIGKILL);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    const char* what[] = {"cannot enter ", "cannot set up the output of ",
                          "cannot run "};
    const std::string& object = failure.step == 0 ? r.workDir : r.argv[0];
    outcome.detail =
        what[failure.step < 0 || failure.step > 2 ? 2 : failure.step] + object +
        ": " + std::strerror(failure.error);
    // Where the replication's error output would have been, for the
    // runner's report of the failure.
    const std::string line = std::string(kName) + ": " + outcome.detail + "\n";
    writeAll(err, line.data(), line.size());
  } else if (timedOut) {
    outcome.kind = ReplicationOutcome::Kind::kTimedOut;
  } else if (WIFSIGNALED(status)) {
    outcome.kind = ReplicationOutcome::Kind::kSignalled;
    outcome.status = WTERMSIG(status);
  } else {
    outcome.kind = ReplicationOutcome::Kind::kExited;
    outcome.status = WEXITSTATUS(status);
  }
  ::close(err);
  return outcome;
}

}  // namespace

std::string encodeSlurmTasks(const std::vector<SlurmTask>& tasks) {
  std::string out = kTableHeader;
  for (const SlurmTask& t : tasks) {
    appendNetstring(out, std::to_string(t.replication.argv.size()));
    const double ms = std::min(std::ceil(t.replication.timeout * 1000.0),
                               static_cast<double>(kMaxTimeoutMs));
    appendNetstring(out, std::to_string(ms > 0 ? static_cast<size_t>(ms) : 0));
    appendNetstring(out, t.statusPath);
    appendNetstring(out, t.replication.workDir);
    appendNetstring(out, t.replication.stdoutPath);
    appendNetstring(out, t.replication.stderrPath);
    for (const std::string& a : t.replication.argv) appendNetstring(out, a);
  }
  return out;
}

bool decodeSlurmTask(const std::string& bytes, size_t index, SlurmTask& task,
                     std::string& error) {
  const size_t headerSize = sizeof kTableHeader - 1;
  if (bytes.compare(0, headerSize, kTableHeader) != 0) {
    error = "not a task table";
    return false;
  }
  size_t pos = headerSize;
  for (size_t i = 0;; ++i) {
    if (pos == bytes.size()) {
      error = "no task " + std::to_string(index) + " (the table holds " +
              std::to_string(i) + ")";
      return false;
    }
    std::string count;
    std::string timeout;
    size_t argc = 0;
    size_t timeoutMs = 0;
    SlurmTask t;
    // Every argument takes at least three bytes, which bounds ARGC.
    bool sound = readNetstring(bytes, pos, count) &&
                 readCount(count, (bytes.size() - pos) / 3, argc) &&
                 readNetstring(bytes, pos, timeout) &&
                 readCount(timeout, kMaxTimeoutMs, timeoutMs) &&
                 readNetstring(bytes, pos, t.statusPath) &&
                 readNetstring(bytes, pos, t.replication.workDir) &&
                 readNetstring(bytes, pos, t.replication.stdoutPath) &&
                 readNetstring(bytes, pos, t.replication.stderrPath);
    for (size_t a = 0; sound && a < argc; ++a) {
      std::string arg;
      sound = readNetstring(bytes, pos, arg);
      if (i == index) t.replication.argv.push_back(std::move(arg));
    }
    if (!sound) {
      error = "damaged task table (task " + std::to_string(i) + ")";
      return false;
    }
    if (i == index) {
      t.replication.timeout = static_cast<double>(timeoutMs) / 1000.0;
      task = std::move(t);
      return true;
    }
  }
}

std::string encodeSlurmStatus(const ReplicationOutcome& outcome) {
  switch (outcome.kind) {
    case ReplicationOutcome::Kind::kExited:
      return "exited " + std::to_string(outcome.status) + "\n";
    case ReplicationOutcome::Kind::kSignalled:
      return "signalled " + std::to_string(outcome.status) + "\n";
    case ReplicationOutcome::Kind::kTimedOut:
      return "timed-out\n";
    case ReplicationOutcome::Kind::kKilled:
    case ReplicationOutcome::Kind::kNotStarted:
      break;
  }
  return "not-started " + outcome.detail + "\n";
}

bool decodeSlurmStatus(const std::string& text, ReplicationOutcome& outcome) {
  if (text == "timed-out\n") {
    outcome.kind = ReplicationOutcome::Kind::kTimedOut;
    outcome.status = 0;
    outcome.detail.clear();
    return true;
  }
  if (text.empty() || text.back() != '\n') return false;
  const size_t space = text.find(' ');
  if (space == std::string::npos) return false;
  const std::string kind = text.substr(0, space);
  const std::string rest = text.substr(space + 1, text.size() - space - 2);
  if (kind == "not-started") {
    outcome.kind = ReplicationOutcome::Kind::kNotStarted;
    outcome.status = 0;
    outcome.detail = rest;
    return true;
  }
  size_t value = 0;
  if (!readCount(rest, 255, value)) return false;
  if (kind == "exited") {
    outcome.kind = ReplicationOutcome::Kind::kExited;
  } else if (kind == "signalled") {
    outcome.kind = ReplicationOutcome::Kind::kSignalled;
  } else {
    return false;
  }
  outcome.status = static_cast<int>(value);
  outcome.detail.clear();
  return true;
}

int slurmTaskMain(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: varanto-runs slurm-task TABLE INDEX\n");
    return kNotStarted;
  }
  const std::string tablePath = argv[1];
  size_t index = 0;
  std::string bytes;
  std::string error;
  SlurmTask task;
  if (!readCount(argv[2], static_cast<size_t>(-1) / 10, index)) {
    error = std::string("not a task index: ") + argv[2];
  } else if (readWholeFile(tablePath, bytes, error) &&
             !decodeSlurmTask(bytes, index, task, error)) {
    error = tablePath + ": " + error;
  }
  if (!error.empty()) {
    // With no task there is no status file to write: the runner learns of
    // the failure from the cluster, and this message goes to the job's log.
    std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
    return kNotStarted;
  }

  struct sigaction pass = {};
  pass.sa_handler = passOnAndEnd;
  sigemptyset(&pass.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &pass, nullptr);
  const ReplicationOutcome outcome = runTask(task);
  if (!writeAtomically(task.statusPath, encodeSlurmStatus(outcome), error)) {
    std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
    return kNotStarted;
  }
  switch (outcome.kind) {
    case ReplicationOutcome::Kind::kExited:
      return outcome.status;
    case ReplicationOutcome::Kind::kSignalled:
      return 128 + outcome.status;
    case ReplicationOutcome::Kind::kTimedOut:
      return kTimedOutStatus;
    default:
      return kNotStarted;
  }
}
