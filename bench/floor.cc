// floor: the speed of just getting the bytes of a study. Reads every file
// through one reused buffer with read(2) and does nothing else with them, so
// its time is the floor for any program that must see every byte.
//
//   floor DIR          every regular file named *.sav in DIR, in name order
//   floor FILE...      the files named

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

[[noreturn]] void fail(const std::string& what, int err) {
  std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), std::strerror(err));
  std::exit(1);
}

std::vector<std::string> studyFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".sav" && it->is_regular_file())
      files.push_back(it->path().string());
  }
  if (ec) fail(dir, ec.value());
  std::sort(files.begin(), files.end());
  return files;
}

uint64_t readAll(const std::string& path, char* buffer) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  uint64_t bytes = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, kBufferSize);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, errno);
    }
    bytes += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fputs("usage: floor DIR | floor FILE...\n", stderr);
    return 2;
  }
  std::vector<std::string> files;
  std::error_code ec;
  if (argc == 2 && std::filesystem::is_directory(argv[1], ec))
    files = studyFiles(argv[1]);
  else
    files.assign(argv + 1, argv + argc);

  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  auto start = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  for (const std::string& f : files) bytes += readAll(f, buffer.get());
  std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;

  std::printf("floor: %zu files, %llu bytes in %.6f s (%.3f GB/s)\n",
              files.size(), static_cast<unsigned long long>(bytes), t.count(),
              t.count() > 0 ? bytes / t.count() / 1e9 : 0.0);
  return 0;
}
