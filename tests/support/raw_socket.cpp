/*
 * Holds small helpers on blocking sockets, each of which opens its own descriptor and closes it
 * before returning. The two clients bound their waiting with a receive timeout on the socket.
 * Failures to connect show in the result, not as exceptions, so StatusLine can be called
 * repeatedly while a server is starting.
 */
#include "raw_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

RawOutcome SendAndWatch(unsigned short port, const std::string& bytes,
                        std::chrono::milliseconds wait) {
  RawOutcome outcome;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return outcome;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return outcome;
  }
  outcome.connected = true;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(wait.count() / 1000);
  // The wait is split into whole seconds and the rest in microseconds: 1500 ms gives 1 and 500000.
  // A wait of zero would switch the timeout off.
  timeout.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process.
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buffer[4096];
  // The timeout applies to each recv, so incoming data starts the wait afresh.
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      outcome.received.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A timeout also returns a negative count, but with another errno, and so leaves the flag
    // false.
    outcome.closedByServer = n == 0 || errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return outcome;
}

std::string StatusLine(int port, std::chrono::seconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request =
        "GET /no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[1024];
      ssize_t n;
      // The status line may arrive in pieces, so reading goes on until its line end is there, the
      // stream ends or the timeout strikes.
      while (answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // If no line end came, find returns npos and whatever was received is returned, possibly
  // nothing.
  return answer.substr(0, answer.find("\r\n"));
}

// Binds to port 0, for which the kernel picks a free port, and reads the choice back. The port
// isn't held after the close, so it should be used soon. Returns 0 when the bind fails.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace testsupport
