/*
 * Accepts loopback connections and reads from them without writing anything back. Each connection
 * runs a Serve coroutine that lists its socket in `open` and gathers its bytes in `received`; one
 * mutex guards both, since tests read the results from other threads. Whoever takes a socket out
 * of `open` first decides how its end is counted: Serve after a failed read, or HangUp before it
 * closes.
 */
#include "silent_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "loopback_server.hpp"

namespace support {

namespace asio = boost::asio;
using Socket = LoopbackServer::Socket;

struct SilentServer::Impl {
  mutable std::mutex mutex;
  std::vector<std::string> received;            // by connection number - 1
  std::map<int, std::shared_ptr<Socket>> open;  // connections not yet closed
  int closedByPeer = 0;
  LoopbackServer server;  // last: stops before the state above goes

  Impl() : server([this](Socket s, int id) { return Serve(std::move(s), id); }) {}
  // The sockets go with their coroutines, inside the server's io_context,
  // not after it.
  ~Impl() {
    std::lock_guard lock(mutex);
    open.clear();
  }

  asio::awaitable<void> Serve(Socket accepted, int id) {
    auto socket = std::make_shared<Socket>(std::move(accepted));
    {
      std::lock_guard lock(mutex);
      // Grows to the highest number seen, so connection 2 may get here before connection 1 and
      // each still finds its own slot.
      if (received.size() < static_cast<std::size_t>(id)) received.resize(id);
      open[id] = socket;
    }
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer),
                                                      asio::as_tuple(asio::use_awaitable));
      // Taken only after the read has completed, so the mutex is not held while the coroutine is
      // suspended.
      std::lock_guard lock(mutex);
      if (ec) {
        // Still listed: the other side closed it, not HangUp.
        if (open.erase(id) != 0) ++closedByPeer;
        co_return;
      }
      received[id - 1].append(buffer, n);
    }
  }
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {}

SilentServer::~SilentServer() = default;

unsigned short SilentServer::Port() const {
  return impl_->server.Port();
}

std::string SilentServer::Url(const std::string& path) const {
  return impl_->server.Url(path);
}

int SilentServer::Accepted() const {
  return impl_->server.Connections();
}

int SilentServer::ClosedByPeer() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closedByPeer;
}

std::vector<std::string> SilentServer::Received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t SilentServer::RequestHeads() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t heads = 0;
  // Each connection is searched separately, so the end of one text and the start of the next can't
  // form a false match.
  for (const std::string& text : impl_->received)
    for (std::size_t at = 0; (at = text.find("\r\n\r\n", at)) != std::string::npos; at += 4)
      ++heads;
  return heads;
}

void SilentServer::HangUp() {
  std::map<int, std::shared_ptr<Socket>> open;
  {
    std::lock_guard lock(impl_->mutex);
    // Emptying the list under the lock comes first: when the closed sockets' reads fail, Serve's
    // erase finds nothing and closedByPeer stays as it was.
    open.swap(impl_->open);
  }
  for (auto& [id, socket] : open) {
    // The close runs on the socket's own executor, where its read is pending, and the captured
    // pointer keeps the socket alive until then.
    asio::post(socket->get_executor(), [socket] {
      boost::system::error_code ignored;
      socket->shutdown(Socket::shutdown_both, ignored);
      socket->close(ignored);
    });
  }
}

}  // namespace support
