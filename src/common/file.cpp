#include "common/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace common {

Result<std::string> ReadWholeFile(const std::string& path) {
  auto fail = [&](const char* op, int err) {
    std::error_code code(err, std::generic_category());
    return Error(std::string(op) + " " + path + ": " + code.message(), code);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      return fail("read", err);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace common
