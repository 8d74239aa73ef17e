#include "runs/local_executor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

namespace {

// What the child tells its parent through the exec pipe when it cannot get
// as far as running the program.
struct StartFailure {
  int stage;  // an index into kStages
  int err;
};

const char* const kStages[] = {"cannot change to the folder",
                               "cannot open /dev/null",
                               "cannot create its standard output file",
                               "cannot create its standard error file",
                               "cannot run"};

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void childFail(int pipeFd, int stage) {
  const StartFailure f{stage, errno};
  ssize_t ignored = ::write(pipeFd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

bool redirect(const char* path, int flags, int fd) {
  const int opened = ::open(path, flags | O_CLOEXEC, 0644);
  if (opened < 0) return false;
  if (::dup2(opened, fd) < 0) return false;
  ::close(opened);
  return true;
}

std::string describeStart(const StartFailure& f, const Replication& rep) {
  const int stage = f.stage >= 0 && f.stage < 5 ? f.stage : 4;
  std::string what = kStages[stage];
  switch (stage) {
    case 0:
      what += " " + rep.workDir;
      break;
    case 2:
      what += " " + rep.stdoutPath;
      break;
    case 3:
      what += " " + rep.stderrPath;
      break;
    case 4:
      what += " " + (rep.argv.empty() ? std::string() : rep.argv[0]);
      break;
    default:
      break;
  }
  return what + ": " + std::strerror(f.err);
}

}  // namespace

LocalExecutor::~LocalExecutor() { endAll(); }

bool LocalExecutor::start(uint64_t key, const Replication& rep,
                          ReplicationOutcome& outcome) {
  outcome = ReplicationOutcome{};
  if (rep.argv.empty()) {
    outcome.detail = "no program to run";
    return false;
  }
  // Everything the child needs is made before the fork: after it, the child
  // only calls what is safe there.
  std::vector<char*> argv;
  for (const std::string& a : rep.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  struct rlimit as;
  const bool haveLimit = ::getrlimit(RLIMIT_AS, &as) == 0;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    outcome.detail = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    outcome.detail = std::string("cannot fork: ") + std::strerror(err);
    return false;
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::setpgid(0, 0);
    const int kReset[] = {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP, SIGQUIT};
    for (int s : kReset) ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The runner bounds its own address space; the replication gets the
    // bound the runner was started with, as far as it can be told: the hard
    // limit.
    if (haveLimit) {
      as.rlim_cur = as.rlim_max;
      ::setrlimit(RLIMIT_AS, &as);
    }
    if (!rep.workDir.empty() && ::chdir(rep.workDir.c_str()) != 0) {
      childFail(pipeFds[1], 0);
    }
    if (!redirect("/dev/null", O_RDONLY, 0)) childFail(pipeFds[1], 1);
    if (!redirect(rep.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 1)) {
      childFail(pipeFds[1], 2);
    }
    if (!redirect(rep.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 2)) {
      childFail(pipeFds[1], 3);
    }
    ::execvp(argv[0], argv.data());
    childFail(pipeFds[1], 4);
  }
  // Also here, so that the group exists before anyone signals it.
  ::setpgid(pid, pid);
  ::close(pipeFds[1]);
  // The exec pipe is read when the child has ended, not now: waiting for the
  // exec here would hold up the start of the next replication.
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(pipeFds[0]);
    outcome.detail =
        std::string("cannot watch the process: ") + std::strerror(err);
    return false;
  }
  Clock::time_point deadline = Clock::time_point::max();
  if (rep.timeout > 0) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(rep.timeout));
  }
  children.push_back({key, pid, pidfd, pipeFds[0], rep, deadline});
  return true;
}

ReplicationOutcome LocalExecutor::reap(const Child& c) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(c.pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  ::close(c.pidfd);
  // The child has ended: the exec pipe holds a StartFailure when it never
  // got to run the program, nothing when the exec closed it.
  StartFailure f{};
  ssize_t n;
  do {
    n = ::read(c.execFd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(c.execFd);
  ReplicationOutcome o;
  if (n == static_cast<ssize_t>(sizeof f)) {
    o.kind = ReplicationOutcome::Kind::kNotStarted;
    o.detail = describeStart(f, c.rep);
  } else if (got < 0) {
    o.kind = ReplicationOutcome::Kind::kKilled;
    o.detail = std::string("lost: ") + std::strerror(errno);
  } else if (c.timedOut) {
    o.kind = ReplicationOutcome::Kind::kTimedOut;
    // What it started in its group goes with it.
    ::kill(-c.pid, SIGKILL);
  } else if (WIFSIGNALED(status)) {
    o.kind = ReplicationOutcome::Kind::kSignalled;
    o.status = WTERMSIG(status);
  } else {
    o.kind = ReplicationOutcome::Kind::kExited;
    o.status = WEXITSTATUS(status);
  }
  return o;
}

int LocalExecutor::enforceTimeouts() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (Child& c : children) {
    if (c.deadline <= now) {
      // Its time is up: SIGTERM first, and SIGKILL once the grace is over.
      ::kill(-c.pid, c.timedOut ? SIGKILL : SIGTERM);
      c.deadline = c.timedOut ? Clock::time_point::max()
                              : now + std::chrono::milliseconds(kTimeoutGraceMs);
      c.timedOut = true;
    }
    next = std::min(next, c.deadline);
  }
  if (next == Clock::time_point::max()) return -1;
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::vector<LocalExecutor::Ended> LocalExecutor::wait(int stopFd) {
  std::vector<Ended> ended;
  while (!children.empty()) {
    std::vector<pollfd> fds;
    for (const Child& c : children) fds.push_back({c.pidfd, POLLIN, 0});
    if (stopFd >= 0) fds.push_back({stopFd, POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), enforceTimeouts());
    if (n < 0 && errno == EINTR && stopFd < 0) continue;
    if (n < 0) return ended;
    // Nothing ended yet: a deadline came, and the next round of
    // enforceTimeouts deals with it.
    if (n == 0) continue;
    std::vector<Child> still;
    for (size_t i = 0; i < children.size(); ++i) {
      if (fds[i].revents != 0) {
        ended.push_back({children[i].key, reap(children[i])});
      } else {
        still.push_back(children[i]);
      }
    }
    children.swap(still);
    return ended;
  }
  return ended;
}

void LocalExecutor::endAll(int graceMs) {
  if (children.empty()) return;
  for (const Child& c : children) ::kill(-c.pid, SIGTERM);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  std::vector<pid_t> groups;
  for (const Child& c : children) groups.push_back(c.pid);
  while (!children.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> fds;
    for (const Child& c : children) fds.push_back({c.pidfd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 &&
        errno != EINTR) {
      break;
    }
    std::vector<Child> still;
    for (size_t i = 0; i < children.size(); ++i) {
      if (fds[i].revents != 0) {
        reap(children[i]);
      } else {
        still.push_back(children[i]);
      }
    }
    children.swap(still);
  }
  // What a replication started in its group goes too, even when the
  // replication itself ended at the SIGTERM.
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  for (const Child& c : children) reap(c);
  children.clear();
}
