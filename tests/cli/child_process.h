#ifndef VARANTO_TESTS_CLI_CHILD_PROCESS_H_
#define VARANTO_TESTS_CLI_CHILD_PROCESS_H_

// Runs a program in a child process under resource limits, with a watchdog:
// an alarm armed before the exec, which survives it, ends a child that
// hangs, so a test never waits forever.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace child_process {

// Whether this build runs under AddressSanitizer, which reserves terabytes
// of address space: such programs cannot run under RLIMIT_AS.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

struct Options {
  std::string cwd;  // the current directory when empty
  // Address space and file size limits; 0 leaves the limit as it is. Under
  // a file size limit SIGXFSZ is ignored, so a write past it fails with
  // EFBIG, as a write to a full disk fails.
  rlim_t addressSpace = 0;
  rlim_t fileSize = 0;
  unsigned watchdogSeconds = 60;
};

class Child {
 public:
  Child(const std::vector<std::string>& argv, const Options& options = {}) {
    std::fflush(nullptr);
    pid = ::fork();
    if (pid != 0) return;
    ::alarm(options.watchdogSeconds);
    const int out =
        ::open(output.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err =
        ::open(output.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(126);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      ::_exit(126);
    }
    if (options.addressSpace != 0) limit(RLIMIT_AS, options.addressSpace);
    if (options.fileSize != 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      limit(RLIMIT_FSIZE, options.fileSize);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      wait();
    }
  }

  pid_t id() const { return pid; }
  void kill(int signal) { ::kill(pid, signal); }

  // Waits for the child to end; its exit status, or 128 + the signal that
  // ended it, and its output.
  testing_support::RunResult finish() {
    testing_support::RunResult r;
    r.status = wait();
    r.out = testing_support::readFile(output.file("out"));
    r.err = testing_support::readFile(output.file("err"));
    return r;
  }

 private:
  static void limit(int resource, rlim_t value) {
    struct rlimit l;
    if (::getrlimit(resource, &l) != 0) ::_exit(126);
    l.rlim_cur = value;
    if (::setrlimit(resource, &l) != 0) ::_exit(126);
  }

  int wait() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  testing_support::TempDir output;
  pid_t pid = -1;
  bool reaped = false;
};

inline testing_support::RunResult run(const std::vector<std::string>& argv,
                                      const Options& options = {}) {
  return Child(argv, options).finish();
}

}  // namespace child_process

#endif  // VARANTO_TESTS_CLI_CHILD_PROCESS_H_
