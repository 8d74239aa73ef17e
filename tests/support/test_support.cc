/*
 * Gives tests temporary folders, whole-file helpers and child processes whose results can be
 * compared. Creating a Child writes its input file, forks, and lets the forked copy redirect its
 * standard streams to files, apply the limits and exec the program. The parent returns at once;
 * finish() then waits for the end and reads the output files back. runChild and runProgram wrap
 * these steps in one call. The files sit in the Child's own TempDir, so they last only as long as
 * the object.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "measurement/run_record.h"

namespace testing_support {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so the template must be a writable string.
  std::string tmpl =
      std::filesystem::temp_directory_path().string() + "/varanto-test-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    // The empty dir left here tells the destructor that there is nothing to remove.
    return;
  }
  dir = made;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::string TempDir::file(const std::string& name) const {
  return dir + "/" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "cannot open " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the buffer, so a write that fails only then still shows in good().
  out.close();
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Loops because a read may deliver fewer than four bytes. An end or error part way returns false
// and leaves `word` unchanged.
bool readWord(int fd, uint32_t& word) {
  char bytes[4];
  for (size_t have = 0; have < sizeof bytes;) {
    const ssize_t n = ::read(fd, bytes + have, sizeof bytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  word = getU32(bytes);
  return true;
}

std::string withoutInstanceNumber(std::string text) {
  const size_t at = text.find('#');
  if (at == std::string::npos) return text;
  // For "a#12 b" the digits end at the space, giving "a#N b". When they run to the end of the
  // text, `end` is npos and replace stops at the last character.
  const size_t end = text.find_first_not_of("0123456789", at + 1);
  if (end == at + 1) return text;
  return text.replace(at + 1, end - at - 1, "N");
}

void expectRun(const RunResult& r, int status, const std::string& out,
               const std::string& err) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

namespace {

// Runs in the forked child, hence _exit on failure. Only the soft limit changes.
void limit(int resource, rlim_t value) {
  struct rlimit l;
  if (::getrlimit(resource, &l) != 0) ::_exit(126);
  l.rlim_cur = value;
  if (::setrlimit(resource, &l) != 0) ::_exit(126);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv,
             const ChildOptions& options) {
  writeFile(io.file("in"), options.input);
  std::fflush(nullptr);
  pid = ::fork();
  if (pid < 0) ADD_FAILURE() << "fork failed";
  if (pid != 0) return;
  ::alarm(options.watchdogSeconds);
  const int out =
      ::open(io.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err =
      ::open(io.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int in = ::open(io.file("in").c_str(), O_RDONLY);
  if (out < 0 || err < 0 || in < 0) ::_exit(126);
  // execv does no PATH search, so a relative argv[0] is resolved from this new directory.
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
    ::_exit(126);
  }
  if (options.addressSpace != 0) limit(RLIMIT_AS, options.addressSpace);
  if (options.fileSize != 0) {
    // An ignored signal stays ignored across the exec.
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

// A reaped pid may already belong to another process, so only an unreaped child is killed. Waiting
// here also ends it before its folder is removed.
Child::~Child() {
  if (pid > 0 && !reaped) {
    ::kill(pid, SIGKILL);
    wait();
  }
}

void Child::kill(int signal) { ::kill(pid, signal); }

RunResult Child::finish() {
  RunResult r;
  // The wait comes first, so the child has finished writing when its files are read.
  r.status = wait();
  r.out = readFile(io.file("out"));
  r.err = readFile(io.file("err"));
  return r;
}

int Child::wait() {
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped = true;
  // A child ended by SIGKILL (9) gives 137, as a shell would report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult runChild(const std::vector<std::string>& argv,
                   const ChildOptions& options) {
  return Child(argv, options).finish();
}

RunResult runProgram(const std::vector<std::string>& argv,
                     const std::string& cwd, const std::string& input) {
  ChildOptions options;
  options.cwd = cwd;
  options.input = input;
  return runChild(argv, options);
}

bool processEnds(pid_t pid) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    // The third field is the state. A failed read means the process is gone; Z is a zombie, ended
    // but not yet reaped.
    if (!(stat >> id >> name >> state) || state == "Z" || state == "X") {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
