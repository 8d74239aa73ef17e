#ifndef VARANTO_TESTS_SUPPORT_TEST_SUPPORT_H_
#define VARANTO_TESTS_SUPPORT_TEST_SUPPORT_H_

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

// What a child process left behind.
struct RunResult {
  int status = -1;     // exit status, or 128 + signal number
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `argv` (argv[0] is the program's path) in directory `cwd` (the
// current one when empty), with `input` on its standard input, and collects
// its output.
RunResult runProgram(const std::vector<std::string>& argv,
                     const std::string& cwd = "",
                     const std::string& input = "");

}  // namespace testing_support

#endif  // VARANTO_TESTS_SUPPORT_TEST_SUPPORT_H_
