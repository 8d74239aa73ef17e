#ifndef VARANTO_TESTS_SUPPORT_TEST_SUPPORT_H_
#define VARANTO_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string dir;
};

// Whole-file helpers; they fail the running test on an I/O error.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

// The names in `dir`, sorted.
std::vector<std::string> listing(const std::string& dir);

// The next word of a command file open as `fd`; false when it ended first.
bool readWord(int fd, uint32_t& word);

// `text` with the digits after its first "#" replaced by "N": instance
// numbers in the tools' messages depend on how many objects were made
// before.
std::string withoutInstanceNumber(std::string text);

// What a child process left behind.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

// Checks all three parts of `r`.
void expectRun(const RunResult& r, int status, const std::string& out,
               const std::string& err);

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

struct ChildOptions {
  std::string cwd;    // the current directory when empty
  std::string input;  // standard input
  // Address space and file size limits; 0 leaves the limit as it is. Under
  // a file size limit SIGXFSZ is ignored, so a write past it fails with
  // EFBIG, as a write to a full disk fails.
  rlim_t addressSpace = 0;
  rlim_t fileSize = 0;
  unsigned watchdogSeconds = 60;
};

// A program (argv[0] is its path) run in a child process under resource
// limits, with a watchdog: an alarm armed before the exec, which survives
// it, ends a child that hangs, so a test never waits forever. Its output
// goes to files. A child still running when the object goes is killed.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv,
                 const ChildOptions& options = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const { return pid; }
  void kill(int signal);

  // Waits for the child to end; its exit status, or 128 + the signal that
  // ended it, and its output.
  RunResult finish();

 private:
  int wait();

  TempDir io;
  pid_t pid = -1;
  bool reaped = false;
};

// Runs `argv` to its end in a Child.
RunResult runChild(const std::vector<std::string>& argv,
                   const ChildOptions& options = {});

// Whether process `pid`, sent a signal that ends it, is gone or a zombie
// within 10 seconds (a signal takes a moment to end a process).
bool processEnds(pid_t pid);

// Runs `argv` in directory `cwd` (the current one when empty), with `input`
// on its standard input, and collects its output.
RunResult runProgram(const std::vector<std::string>& argv,
                     const std::string& cwd = "",
                     const std::string& input = "");

}  // namespace testing_support

#endif  // VARANTO_TESTS_SUPPORT_TEST_SUPPORT_H_
