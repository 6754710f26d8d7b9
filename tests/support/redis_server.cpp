/*
 * Runs redis-server as a child process and speaks RESP to it over plain sockets. Start launches
 * the process on the port picked at construction and polls with Call until something answers,
 * while Kill ends and forgets it, so a later Start reuses the same port, directory and extra
 * arguments. Call opens one connection per command, sends the encoded request and reads until
 * ReplyEnd finds a whole reply.
 */
#include "redis_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "raw_socket.hpp"

namespace support {
namespace {

// Lengths are byte counts, so an argument may hold spaces or line breaks: {"GET", "k"} becomes
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
std::string Encode(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// The end of the first complete reply in `in`, or 0 while incomplete.
std::size_t ReplyEnd(const std::string& in, std::size_t at = 0) {
  auto line = in.find("\r\n", at);
  if (line == std::string::npos || line == at) return 0;
  char kind = in[at];
  if (kind == '+' || kind == '-' || kind == ':') return line + 2;
  long n = std::stol(in.substr(at + 1, line - at - 1));
  if (kind == '$') {
    // A null bulk string, "$-1\r\n", has no data part and ends with its own line.
    if (n < 0) return line + 2;
    // For "$5\r\nhello\r\n" the line ends at 2, so the reply ends at 2 + 2 + 5 + 2 = 11.
    std::size_t end = line + 2 + static_cast<std::size_t>(n) + 2;
    return in.size() >= end ? end : 0;
  }
  // Array elements are parsed one after another, each from where the last ended; an empty or null
  // array ends right after its count line.
  std::size_t next = line + 2;
  for (long i = 0; i < n; ++i) {
    next = ReplyEnd(in, next);
    if (next == 0) return 0;
  }
  return next;
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extraArgs)
    : port_(static_cast<unsigned short>(testsupport::FreePort())),
      extraArgs_(std::move(extraArgs)) {
  Start();
}

RedisServer::~RedisServer() {
  Kill();
}

void RedisServer::Kill() {
  if (!process_) return;
  process_->Signal(SIGKILL);
  process_->Wait(std::chrono::seconds(10));
  process_.reset();
}

void RedisServer::Start() {
  std::vector<std::string> args{"--port",       std::to_string(port_),
                                "--bind",       "127.0.0.1",
                                "--save",       "",
                                "--appendonly", "no",
                                "--dir",        dir_.Path(),
                                "--daemonize",  "no",
                                "--loglevel",   "warning"};
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  process_ =
      std::make_unique<ChildProcess>("/usr/bin/redis-server", args, std::vector<std::string>{},
                                     dir_ / "out.log", dir_ / "err.log");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // While the port still refuses connections Call throws, which only means another try 20 ms
  // later.
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      std::string pong = Call({"PING"});
      // A server with a password answers -NOAUTH: it is up too.
      if (pong == "+PONG\r\n" || pong.rfind("-NOAUTH", 0) == 0) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("redis-server did not answer on port " + std::to_string(port_));
}

std::string RedisServer::Call(const std::vector<std::string>& args) const {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each recv to 5 s, so a paused server makes Call throw instead of hanging.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("redis-server is not reachable");
  }
  std::string request = Encode(args);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string in;
  char buffer[4096];
  while (ReplyEnd(in) == 0) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The loop also stops on end of stream, error or time limit, so completeness is tested again.
  if (ReplyEnd(in) == 0) throw std::runtime_error("redis-server gave no reply");
  return in;
}

}  // namespace support
