#include "runs/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace {

// What the child tells its parent through the exec pipe when it cannot get
// as far as running the program.
struct StartFailure {
  int stage;  // an index into kStages
  int err;
};

enum Stage { kFolder, kInput, kOutput, kErrors, kProgram, kStageCount };

const char* const kStages[kStageCount] = {
    "cannot change to the folder", "cannot open /dev/null",
    "cannot create its standard output file",
    "cannot create its standard error file", "cannot run"};

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void childFail(int pipeFd, int stage) {
  const StartFailure f{stage, errno};
  ssize_t ignored = ::write(pipeFd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Makes `fd` the child's descriptor `target`: the file `path` opened with
// `flags`, or, for an empty path, the pipe end `pipeEnd`.
bool redirect(const char* path, int flags, int pipeEnd, int target) {
  if (path[0] == '\0') return ::dup2(pipeEnd, target) >= 0;
  const int opened = ::open(path, flags | O_CLOEXEC, 0644);
  if (opened < 0) return false;
  if (::dup2(opened, target) < 0) return false;
  ::close(opened);
  return true;
}

std::string describeStart(const StartFailure& f, const ProcessLaunch& launch) {
  const int stage = f.stage >= 0 && f.stage < kStageCount ? f.stage : kProgram;
  std::string what = kStages[stage];
  switch (stage) {
    case kFolder:
      what += " " + launch.workDir;
      break;
    case kOutput:
      what += " " + launch.stdoutPath;
      break;
    case kErrors:
      what += " " + launch.stderrPath;
      break;
    case kProgram:
      what += " " + (launch.argv.empty() ? std::string() : launch.argv[0]);
      break;
    default:
      break;
  }
  return what + ": " + std::strerror(f.err);
}

// A pipe whose read end stays here and whose write end goes to the child,
// or none when `wanted` is false.
bool makePipe(bool wanted, Descriptor& readEnd, Descriptor& writeEnd) {
  if (!wanted) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

}  // namespace

Process::~Process() {
  if (pid > 0) {
    signalGroup(SIGKILL);
    reap();
  }
}

bool Process::start(const ProcessLaunch& what, std::string& error) {
  if (what.argv.empty() || what.argv[0].empty()) {
    error = "no program to run";
    return false;
  }
  launch = what;
  // Everything the child needs is made before the fork: after it, the child
  // only calls what is safe there.
  std::vector<char*> argv;
  for (const std::string& a : launch.argv) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  struct rlimit as;
  const bool haveLimit = ::getrlimit(RLIMIT_AS, &as) == 0;
  Descriptor outWrite, errWrite;
  int execPipe[2];
  if (!makePipe(launch.stdoutPath.empty(), outFd, outWrite) ||
      !makePipe(launch.stderrPath.empty(), errFd, errWrite) ||
      ::pipe2(execPipe, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  execFd.reset(execPipe[0]);
  Descriptor execWrite(execPipe[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    error = std::string("cannot fork: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    const int kReset[] = {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGQUIT};
    for (int s : kReset) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (haveLimit) {
      as.rlim_cur = as.rlim_max;
      ::setrlimit(RLIMIT_AS, &as);
    }
    const int report = execWrite.get();
    if (!launch.workDir.empty() && ::chdir(launch.workDir.c_str()) != 0) {
      childFail(report, kFolder);
    }
    if (!redirect("/dev/null", O_RDONLY, -1, 0)) childFail(report, kInput);
    const int create = O_WRONLY | O_CREAT | O_TRUNC;
    if (!redirect(launch.stdoutPath.c_str(), create, outWrite.get(), 1)) {
      childFail(report, kOutput);
    }
    if (!redirect(launch.stderrPath.c_str(), create, errWrite.get(), 2)) {
      childFail(report, kErrors);
    }
    ::execvp(argv[0], argv.data());
    childFail(report, kProgram);
  }
  // Also here, so that the group exists before anyone signals it.
  ::setpgid(child, child);
  pid = child;
  endFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  if (endFd.get() < 0) {
    error = std::string("cannot watch the process: ") + std::strerror(errno);
    signalGroup(SIGKILL);
    reap();
    return false;
  }
  return true;
}

void Process::signalGroup(int signal) const {
  if (pid > 0) ::kill(-pid, signal);
}

void Process::setTimeout(double seconds) {
  if (seconds <= 0) return;
  deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(seconds));
}

int Process::enforceTimeout() {
  if (pid <= 0 || deadline == Clock::time_point::max()) return -1;
  const Clock::time_point now = Clock::now();
  if (deadline <= now) {
    // Its time is up: SIGTERM first, and SIGKILL once the grace is over.
    signalGroup(timedOut ? SIGKILL : SIGTERM);
    deadline = timedOut ? Clock::time_point::max()
                        : now + std::chrono::milliseconds(kTimeoutGraceMs);
    timedOut = true;
    if (deadline == Clock::time_point::max()) return -1;
  }
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

ReplicationOutcome Process::reap() {
  ReplicationOutcome o;
  if (pid <= 0) {
    o.detail = "never started";
    return o;
  }
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  const int waitError = errno;
  // What a child that ran out of time started in its group goes with it.
  if (timedOut) signalGroup(SIGKILL);
  pid = -1;
  endFd.reset(-1);
  // The child has ended: the exec pipe holds a StartFailure when it never
  // got to run the program, nothing when the exec closed it.
  StartFailure f{};
  ssize_t n;
  do {
    n = ::read(execFd.get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  execFd.reset(-1);
  if (n == static_cast<ssize_t>(sizeof f)) {
    o.kind = ReplicationOutcome::Kind::kNotStarted;
    o.detail = describeStart(f, launch);
  } else if (got < 0) {
    o.kind = ReplicationOutcome::Kind::kKilled;
    o.detail = std::string("lost: ") + std::strerror(waitError);
  } else if (timedOut) {
    o.kind = ReplicationOutcome::Kind::kTimedOut;
  } else if (WIFSIGNALED(status)) {
    o.kind = ReplicationOutcome::Kind::kSignalled;
    o.status = WTERMSIG(status);
  } else {
    o.kind = ReplicationOutcome::Kind::kExited;
    o.status = WEXITSTATUS(status);
  }
  return o;
}

CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  Process p;
  std::string error;
  if (!p.start({argv, "", "", ""}, error)) {
    result.outcome.detail = error;
    return result;
  }
  pollfd fds[2] = {{p.getOutputFd(), POLLIN, 0}, {p.getErrorFd(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  result.outcome = p.reap();
  return result;
}
