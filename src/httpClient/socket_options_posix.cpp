// The outbound clients' socket calls on POSIX (Linux).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>

#include "httpClient/socket_options.hpp"

namespace httpClient::sockets {

namespace asio = boost::asio;

void EnableKeepAlive(asio::ip::tcp::socket& socket, int idleSeconds, int intervalSeconds,
                     int probes) {
  // Best effort: the results of these four calls are dropped, so a socket that refuses an option
  // stays usable with whatever timing it had.
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof(int));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(int));
}

bool NothingToRead(asio::ip::tcp::socket& socket) {
  char byte;
  // MSG_PEEK leaves the byte queued for the next real read, and MSG_DONTWAIT makes the call return
  // at once even on a blocking descriptor.
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // A result of 1 is waiting data and 0 is the peer's end. Both give false, as does any error
  // other than "would block".
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct CurlSockets::State {
  asio::strand<asio::any_io_executor> strand;
};

namespace {

// A wait on a duplicate of libcurl's descriptor: libcurl may close its own
// while a wait is pending.
class DescriptorWatch : public CurlSocketWatch {
 public:
  explicit DescriptorWatch(const asio::strand<asio::any_io_executor>& strand)
      : descriptor_(strand) {}
  bool Adopt(curl_socket_t s) {
    int copy = ::dup(s);
    if (copy < 0) return false;
    boost::system::error_code ec;
    // The descriptor owns the copy only once assign succeeds, so the failure path below has to
    // close it by hand.
    descriptor_.assign(copy, ec);
    if (ec) {
      ::close(copy);
      return false;
    }
    return true;
  }
  void Wait(bool read, WaitHandler handler) override {
    // Waits for readiness only: no bytes are consumed, so libcurl still finds them on its own
    // descriptor.
    descriptor_.async_wait(
        read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        std::move(handler));
  }
  void Close() override {
    boost::system::error_code ignored;
    // Closes the duplicate alone; waits still pending on it complete with operation_aborted.
    descriptor_.close(ignored);
  }

 private:
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace

CurlSockets::CurlSockets(const asio::strand<asio::any_io_executor>& strand)
    : state_(std::make_shared<State>(State{strand})) {}

CurlSockets::~CurlSockets() = default;

std::unique_ptr<CurlSocketWatch> CurlSockets::Watch(curl_socket_t s) {
  auto watch = std::make_unique<DescriptorWatch>(state_->strand);
  if (!watch->Adopt(s)) return nullptr;
  return watch;
}

}  // namespace httpClient::sockets
