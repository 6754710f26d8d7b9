/*
 * Accepts TCP connections and runs each one as a coroutine on a strand of its own. Open binds,
 * Start spawns a loop per acceptor, and AcceptLoop spawns Connection, which serves plain HTTP/1.1
 * itself or hands over to ServeTls. The set of handles, guarded by mutex_, links the connections
 * to the stop: Drain and Force copy it under the lock, then post their orders to the strands. A
 * stop may therefore come from another thread without touching a socket there.
 */
#include "integratedServer/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "integratedServer/access_log.hpp"
#include "integratedServer/allow_list.hpp"
#include "integratedServer/deadline.hpp"
#include "integratedServer/fault.hpp"
#include "integratedServer/server_metrics.hpp"
#include "integratedServer/socket_io.hpp"

namespace integratedServer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Boost's system category is swapped for the standard one, so that callers can compare the code
// with std::errc values; other categories go through Boost's own conversion.
std::error_code ToStd(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return std::error_code(ec.value(), std::system_category());
  return ec;
}

// An HTTP/2 stream has the limits of an HTTP/1.1 request and its answer.
Http2Timeouts Http2TimeoutsOf(const ConnectionTimeouts& timeouts) {
  return {.requestHead = timeouts.requestHead,
          .requestBody = timeouts.requestBody,
          .answerWrite = timeouts.answerWrite,
          .idle = timeouts.http2Idle};
}

}  // namespace

// What the server's stop needs of a connection: its strand, its socket and
// its part in the stop, touched only on its strand.
struct Listener::ConnectionHandle {
  // The stop's callback captures this, so a handle has to stay at one address; Connection makes it
  // with make_shared and passes it on by pointer or reference.
  ConnectionHandle() : stop([this] { CloseSocket(); }) {}
  void CloseSocket() {
    error_code ignored;
    // The pointer is null before serving starts and after it ends, so an order that reaches the
    // strand late does nothing.
    if (socket) socket->close(ignored);
  }
  asio::any_io_executor executor;
  tcp::socket* socket = nullptr;
  ConnectionStop stop;
};

Listener::Listener(asio::io_context& context, const HttpService& service,
                   std::shared_ptr<asio::ssl::context> tls,
                   std::function<void(common::Error)> onFailure)
    : context_(context),
      service_(service),
      tls_(std::move(tls)),
      onFailure_(std::move(onFailure)),
      dispatch_(service.dispatch) {}

Listener::~Listener() = default;

common::Status Listener::Open(const std::string& address, unsigned short port) {
  // The acceptors live on one strand: their loops and Close.
  auto strand = asio::make_strand(context_);
  auto open = [&](const tcp::endpoint& endpoint, bool dualStack) -> common::Status {
    auto acceptor = std::make_unique<tcp::acceptor>(strand);
    error_code ec;
    // Reads ec by reference at the moment of the call, so the message and the code belong to the
    // step that just failed.
    auto fail = [&](std::string_view step) {
      return common::Error(fmt::format("listen tcp {}: {}: {}",
                                       common::http::FormatEndpoint(endpoint), step, ec.message()),
                           ToStd(ec));
    };
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return fail("socket");
    // The option has to be set before bind. Its own error is not examined: bind overwrites ec and
    // decides.
    if (dualStack) acceptor->set_option(asio::ip::v6_only(false), ec);
    socketio::AllowRebind(*acceptor);
    acceptor->bind(endpoint, ec);
    if (ec) return fail("bind");
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    // Stored only after bind and listen have succeeded; on an earlier return the unique_ptr closes
    // the half-open socket.
    acceptors_.push_back(std::move(acceptor));
    return common::Ok();
  };

  common::Status opened;
  if (address.empty()) {
    opened = open(tcp::endpoint(tcp::v6(), port), true);
    // Only a missing IPv6 leads to the second try with IPv4. Another failure, such as a port in
    // use, is returned as it is.
    if (!opened && opened.error().code.value() == asio::error::address_family_not_supported)
      opened = open(tcp::endpoint(tcp::v4(), port), false);
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return common::Error(fmt::format("listen tcp: address {}: {}", address, ec.message()));
    opened = open(tcp::endpoint(ip, port), false);
  }
  if (!opened) acceptors_.clear();
  return opened;
}

unsigned short Listener::Port() const {
  // When Open was given port 0, this is the port the system picked. local_endpoint throws on a
  // closed acceptor, so ask before accepting stops.
  return acceptors_.empty() ? 0 : acceptors_.front()->local_endpoint().port();
}

// Each loop runs on its acceptor's strand, where StopAccepting also posts the close, so the two
// can't overlap. The loops hold references into acceptors_, which must not change while they run.
void Listener::Start() {
  for (auto& acceptor : acceptors_)
    asio::co_spawn(acceptor->get_executor(), AcceptLoop(*acceptor), asio::detached);
}

asio::awaitable<void> Listener::AcceptLoop(tcp::acceptor& acceptor) {
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    // The new strand becomes the socket's executor, and the connection's coroutine and later stop
    // orders run on it.
    tcp::socket socket(asio::make_strand(context_));
    error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      {
        // Closing the acceptor also ends the pending accept with an error, so the flag is checked
        // first to tell an ordinary stop from a failure.
        std::lock_guard lock(mutex_);
        if (closing_) co_return;
      }
      if (socketio::IsTransientAcceptError(ec)) {
        asio::steady_timer timer(context_, pause);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Repeated failures wait 5, 10, 20 ms and so on up to 640 ms, then 1 s each time; a
        // successful accept goes back to 5 ms. This keeps the loop from spinning while the
        // shortage lasts.
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
        continue;
      }
      // StopAccepting returns true to one caller only, so onFailure_ is called at most once, and
      // not at all if a drain got there first.
      if (StopAccepting() && onFailure_)
        onFailure_(common::Error("accept: " + ec.message(), ToStd(ec)));
      co_return;
    }
    pause = std::chrono::milliseconds(5);
    // Taken before the socket is moved into the coroutine, as the order in which call arguments
    // are evaluated is not fixed.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Connection(std::move(socket)), asio::detached);
  }
}

void Listener::UseTls(std::shared_ptr<asio::ssl::context> tls) {
  std::lock_guard lock(mutex_);
  // Both have to be set, so a listener can't change between plain and TLS here. Connections hold
  // their own shared_ptr, which keeps the old context alive until the last of them ends.
  if (tls && tls_) tls_ = std::move(tls);
}

asio::awaitable<void> Listener::Connection(tcp::socket socket) {
  auto handle = std::make_shared<ConnectionHandle>();
  handle->executor = socket.get_executor();
  handle->socket = &socket;
  // The context of the connection's handshake, held for its whole life.
  std::shared_ptr<asio::ssl::context> tls;
  {
    // The check and the insert share one lock. Drain sets closing_ before it copies the set, so a
    // connection is either in that copy or returns here; none slips between.
    std::lock_guard lock(mutex_);
    if (closing_) co_return;
    connections_.insert(handle);
    tls = tls_;
  }
  try {
    error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    remote.address(UnmappedAddress(remote.address()));
    // Fails when the peer is already gone; the connection then goes straight to the cleanup below.
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      if (tls) {
        co_await ServeTls(socket, remote, *handle, std::move(tls));
      } else {
        auto open = OpenConnection(ConnectionKind::kHttp1);
        co_await ServeHttp1(socket, remote, service_, &handle->stop);
      }
    }
  } catch (const std::exception& e) {
    // Exceptions end here because the coroutine is detached and the cleanup below must still run;
    // otherwise the handle would stay in connections_ and ConnectionCount would never reach 0.
    ReportFault("connection", e.what());
  } catch (...) {
    ReportFault("connection", "unknown fault");
  }
  error_code ignored;
  socket.close(ignored);
  // Posted stop orders share ownership of the handle and can outlive this coroutine's socket, so
  // the pointer is cleared before the socket is destroyed.
  handle->socket = nullptr;
  std::lock_guard lock(mutex_);
  connections_.erase(handle);
}

asio::awaitable<void> Listener::ServeTls(tcp::socket& socket, tcp::endpoint remote,
                                         ConnectionHandle& handle,
                                         std::shared_ptr<asio::ssl::context> tls) {
  TlsStream stream(std::move(socket), *tls);
  // The stream has taken the socket over, so a stop must now close the stream's lower layer; the
  // outer socket is empty.
  handle.socket = &stream.next_layer();
  error_code ec;
  {
    // The inner scope destroys the deadline once the handshake is over, so that it doesn't reach
    // into the serving.
    Deadline handshake(stream.next_layer());
    handshake.Start(service_.timeouts.tlsHandshake, TimeLimit::kTlsHandshake);
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    TlsHandshakeFailed();
  } else {
    // Any other result, including a client that negotiated no protocol, is served as HTTP/1.1.
    const bool h2 = NegotiatedProtocol(stream) == "h2";
    auto open = OpenConnection(h2 ? ConnectionKind::kH2 : ConnectionKind::kHttps1);
    if (h2)
      co_await ServeHttp2(stream, remote, dispatch_, Http2TimeoutsOf(service_.timeouts),
                          &handle.stop);
    else
      co_await ServeHttp1(stream, remote, service_, &handle.stop);
  }
  stream.next_layer().close(ec);
  // The stream dies on return, while the outer socket still lives in Connection; the handle must
  // not keep pointing into the stream.
  handle.socket = &socket;
}

bool Listener::StopAccepting() {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    closing_ = true;
  }
  for (auto& acceptor : acceptors_) {
    // An acceptor must not be used from two threads at once, so the close goes to its strand. The
    // raw pointer needs acceptors_ to stay unchanged until this has run.
    asio::post(acceptor->get_executor(), [a = acceptor.get()] {
      error_code ec;
      a->close(ec);
    });
  }
  return true;
}

Listener::DrainCount Listener::Drain(Clock::time_point windowEnd) {
  StopAccepting();
  std::vector<std::shared_ptr<ConnectionHandle>> sessions, others;
  {
    std::lock_guard lock(mutex_);
    if (drained_) return {};
    drained_ = true;
    for (const auto& handle : connections_)
      (handle->stop.IsWebSocket() ? sessions : others).push_back(handle);
  }
  // The sessions' closes at even steps over the window, so that their
  // browsers do not all come back at the same instant; a session that
  // ends by itself meanwhile is simply gone.
  const Clock::time_point now = Clock::now();
  // A window end already in the past gives zero, and the sessions then all close at once.
  const Clock::duration window = std::max(windowEnd - now, Clock::duration::zero());
  const auto n = static_cast<Clock::rep>(sessions.size());
  for (Clock::rep i = 0; i < n; ++i) {
    // With 4 sessions and a 10 s window the closes fall at 0, 2.5, 5 and 7.5 s. With no sessions
    // the loop doesn't run, so n is never a zero divisor.
    Clock::time_point at = now + window / n * i;
    auto& handle = sessions[static_cast<std::size_t>(i)];
    asio::post(handle->executor, [handle, at] { handle->stop.Drain(at); });
  }
  for (auto& handle : others)
    asio::post(handle->executor, [handle, now] { handle->stop.Drain(now); });
  return {sessions.size(), others.size()};
}

std::size_t Listener::Force() {
  std::vector<std::shared_ptr<ConnectionHandle>> open;
  {
    std::lock_guard lock(mutex_);
    open.assign(connections_.begin(), connections_.end());
  }
  // The copied shared_ptrs keep the handles valid after the lock is released, even if a connection
  // ends before its order runs. The count is that of the copy.
  for (auto& handle : open) asio::post(handle->executor, [handle] { handle->stop.Force(); });
  return open.size();
}

std::size_t Listener::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace integratedServer
