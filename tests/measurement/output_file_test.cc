// The one rule by which the tools write their output files: a regular file
// or a missing one is replaced whole, anything else is written in place,
// a symbolic link is followed and stays a link, "-" is standard output.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "measurement/file_util.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Everything that can be read from `fd` until its end.
std::string readToEnd(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

struct stat lstatOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Bytes big enough that a pipe cannot hold them before its reader starts.
std::string bigText() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(OutputFileTest, ARegularFileIsReplacedOnlyWhenTheOutputIsWhole) {
  TempDir dir;
  const std::string path = dir.file("out.txt");
  writeFile(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const ino_t before = lstatOf(path).st_ino;
  {
    OutputFile out(path);
    ASSERT_GE(out.get(), 0) << std::strerror(out.getError());
    ASSERT_EQ(out.write("new text", 8), 0);
    // A reader still finds the old file until commit().
    EXPECT_EQ(readFile(path), "old");
    ASSERT_EQ(out.commit(), 0);
  }
  EXPECT_EQ(readFile(path), "new text");
  const struct stat after = lstatOf(path);
  EXPECT_NE(after.st_ino, before) << "written in place, not replaced";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // An output dropped before commit() leaves the file and no temporary.
  {
    OutputFile out(path);
    ASSERT_EQ(out.write("lost", 4), 0);
  }
  EXPECT_EQ(readFile(path), "new text");
  EXPECT_EQ(testing_support::listing(dir.path()),
            std::vector<std::string>{"out.txt"});
}

TEST(OutputFileTest, APipeIsWrittenInPlaceForTheProcessReadingIt) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = bigText();
  std::string got;
  // Opened before the writer, without waiting for it; a writer that never
  // comes (the pipe replaced) ends the read after 30 s instead of never.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::thread reader([&] {
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 30000) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        got.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;
      }
    }
    ::close(fd);
  });
  bool opened = false;
  const int err = writeOutputFile(fifo, text, opened);
  reader.join();
  EXPECT_EQ(err, 0) << std::strerror(err);
  EXPECT_TRUE(opened);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
  EXPECT_TRUE(S_ISFIFO(lstatOf(fifo).st_mode));
  EXPECT_EQ(testing_support::listing(dir.path()),
            std::vector<std::string>{"pipe"});
}

TEST(OutputFileTest, ALinkIsFollowedAndStaysALink) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  writeFile(dir.file("sub/target"), "old");
  const struct {
    const char* name;
    std::string link;     // the path written
    std::string content;  // what the link holds
    std::string target;   // the file that must receive the bytes
  } cases[] = {
      {"absolute link to a file", dir.file("abs"), dir.file("sub/target"),
       dir.file("sub/target")},
      // Relative to the folder of the link, not to the current one.
      {"relative link in a folder", dir.file("sub/rel"), "target",
       dir.file("sub/target")},
      {"link to a link", dir.file("chain"), "sub/rel",
       dir.file("sub/target")},
      {"link to no file yet", dir.file("dangling"), "sub/new",
       dir.file("sub/new")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::symlink(c.content.c_str(), c.link.c_str()), 0);
    const std::string text = std::string("through ") + c.name;
    bool opened = false;
    ASSERT_EQ(writeOutputFile(c.link, text, opened), 0);
    EXPECT_TRUE(S_ISLNK(lstatOf(c.link).st_mode));
    char held[256] = {};
    ASSERT_GT(::readlink(c.link.c_str(), held, sizeof held - 1), 0);
    EXPECT_EQ(std::string(held), c.content);
    EXPECT_EQ(readFile(c.target), text);
    EXPECT_TRUE(S_ISREG(lstatOf(c.target).st_mode));
  }
}

TEST(OutputFileTest, ALinkLoopIsAnErrorThatWritesNothing) {
  TempDir dir;
  ASSERT_EQ(::symlink("b", dir.file("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", dir.file("b").c_str()), 0);
  OutputFile out(dir.file("a"));
  EXPECT_LT(out.get(), 0);
  EXPECT_EQ(out.getError(), ELOOP);
  EXPECT_EQ(testing_support::listing(dir.path()),
            (std::vector<std::string>{"a", "b"}));
}

TEST(OutputFileTest, ACharacterDeviceStaysTheDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device needs root";
  TempDir dir;
  // The null device's numbers: whatever is written is discarded.
  const std::string device = dir.file("null");
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod: " << std::strerror(errno);
  }
  bool opened = false;
  EXPECT_EQ(writeOutputFile(device, bigText(), opened), 0);
  const struct stat st = lstatOf(device);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(testing_support::listing(dir.path()),
            std::vector<std::string>{"null"});
  // A link to the device is followed to it.
  ASSERT_EQ(::symlink("null", dir.file("link").c_str()), 0);
  EXPECT_EQ(writeOutputFile(dir.file("link"), "x", opened), 0);
  EXPECT_TRUE(S_ISCHR(lstatOf(device).st_mode));
  EXPECT_TRUE(S_ISLNK(lstatOf(dir.file("link")).st_mode));
}

TEST(OutputFileTest, ASocketGetsTheBytesOverAConnection) {
  TempDir dir;
  const std::string path = dir.file("sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address),
                   sizeof address),
            0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string got;
  std::thread reader([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    got = readToEnd(fd);
    ::close(fd);
  });
  const std::string text = bigText();
  bool opened = false;
  EXPECT_EQ(writeOutputFile(path, text, opened), 0);
  reader.join();
  ::close(listener);
  EXPECT_TRUE(got == text);
  EXPECT_TRUE(S_ISSOCK(lstatOf(path).st_mode));
}

TEST(OutputFileTest, DashIsStandardOutputWhereAPathIsAsked) {
  TempDir dir;
  const std::string captured = dir.file("captured");
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC,
                          0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  bool opened = false;
  const int err = writeOutputFile("-", "to standard output\n", opened);
  // Standard output stays open for what follows it.
  const int after = ::write(STDOUT_FILENO, "more\n", 5);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(after, 5);
  EXPECT_EQ(readFile(captured), "to standard output\nmore\n");

  // The files of the tools' own state take "-" as a name.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::string failed;
  const int own = replaceFileWith("-", "a file named -", failed);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(own, 0);
  EXPECT_EQ(readFile(dir.file("-")), "a file named -");
}

TEST(OutputFileTest, FailuresSayWhetherTheFileCouldBeOpened) {
  TempDir dir;
  bool opened = true;
  EXPECT_EQ(writeOutputFile(dir.file("missing/out"), "x", opened), ENOENT);
  EXPECT_FALSE(opened);
  EXPECT_EQ(writeOutputFile(dir.path(), "x", opened), EISDIR);
  EXPECT_FALSE(opened);
  EXPECT_EQ(writeOutputFile("/dev/full", "x", opened), ENOSPC);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(S_ISCHR(lstatOf("/dev/full").st_mode));
}

}  // namespace
