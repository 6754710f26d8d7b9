/*
 * Checks the path, builds the address from it and sends the text through a socket opened for this
 * one call.
 */
#include "service/notify.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace service {

common::Status Notify(const std::string& socketPath, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size test leaves at least one zero byte after the path in sun_path.
  if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path) ||
      (socketPath[0] != '/' && socketPath[0] != '@')) {
    return common::Error(fmt::format("invalid notification socket [{}]", socketPath));
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  if (socketPath[0] == '@') addr.sun_path[0] = '\0';
  // For "@abc" the length covers the family and four bytes, the leading zero included; trailing
  // zeros would count as part of an abstract name.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Error(fmt::format("notify {}: {}", socketPath, std::strerror(errno)));
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  // close may change errno, so the send's error is kept first.
  int e = errno;
  ::close(fd);
  if (sent < 0) return common::Error(fmt::format("notify {}: {}", socketPath, std::strerror(e)));
  return common::Ok();
}

}  // namespace service
