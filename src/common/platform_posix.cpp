// The platform calls on POSIX (Linux): the system's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/platform.hpp"

namespace common::platform {

const std::string_view kPathSeparators = "/";

int OpenRead(const std::string& path) {
  // O_CLOEXEC, here and in the other opens, closes the descriptor when the process execs another
  // program, so a child doesn't inherit it.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int OpenAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

int OpenTruncate(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

std::ptrdiff_t ReadSome(int fd, void* data, std::size_t size) {
  return ::read(fd, data, size);
}

std::ptrdiff_t WriteSome(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

int CloseFile(int fd) {
  return ::close(fd);
}

int MakeDirectory(const std::string& path) {
  return ::mkdir(path.c_str(), 0755);
}

int RemoveFile(const std::string& path) {
  return std::remove(path.c_str());
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel tests for the target and renames in one step, so a file that appears at `to`
  // meanwhile is refused, not replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // Only these three mean that the flag itself isn't supported. With other errors, EEXIST among
  // them, errno stays as renameat2 left it.
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // The file system can't refuse to replace: test for the target first.
    struct stat st;
    if (::stat(to.c_str(), &st) != 0) return ::rename(from.c_str(), to.c_str());
    // stat succeeded, so errno still holds the unsupported-flag error; callers are promised
    // EEXIST.
    errno = EEXIST;
  }
  return -1;
}

LocalCalendar LocalTime(std::time_t t) {
  LocalCalendar out;
  localtime_r(&t, &out.tm);
  out.utcOffset = out.tm.tm_gmtoff;
  return out;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

Result<std::string> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("readlink /proc/self/exe: " + ec.message(), ec);
  return exe.string();
}

unsigned long ProcessId() {
  return static_cast<unsigned long>(::getpid());
}

std::string HostName() {
  // gethostname may leave out the terminator when it cuts a long name. The zeroed last byte,
  // outside the size passed, ends the text.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

void UseBinaryStandardStreams() {}

std::vector<std::string> Arguments(int argc, char** argv) {
  // With argc 3 the range holds argv[1] and argv[2]. With argc 0 both ends are argv, which gives
  // an empty list.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace common::platform
