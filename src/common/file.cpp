/*
 * Reads a file to its end in pieces of up to 64 KiB, without asking for its size first, and turns
 * a failed call into an Error.
 */
#include "common/file.hpp"

#include <cerrno>
#include <system_error>

#include "common/platform.hpp"

namespace common {

Result<std::string> ReadWholeFile(const std::string& path) {
  auto fail = [&](const char* op, int err) {
    std::error_code code(err, std::generic_category());
    return Error(std::string(op) + " " + path + ": " + code.message(), code);
  };
  int fd = platform::OpenRead(path);
  if (fd < 0) return fail("open", errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    std::ptrdiff_t n = platform::ReadSome(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // Saved before CloseFile, which may overwrite errno. A read cut off by a signal is tried
      // again.
      int err = errno;
      if (err == EINTR) continue;
      platform::CloseFile(fd);
      return fail("read", err);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  platform::CloseFile(fd);
  return text;
}

}  // namespace common
