/*
 * Accepts client connections through a LoopbackServer and serves one request on each with
 * Impl::Session. The head is recorded first; then a CONNECT becomes a tunnel with Pump running in
 * both directions, and an absolute-form request is rewritten and sent on, with Pump carrying back
 * the answer. Sessions share the request list, guarded by a mutex, and the two tunnel counters in
 * ProxyServer, which are atomic.
 */
#include "proxy_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>

#include "loopback_server.hpp"

namespace support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
// Errors come back as the first element of a tuple, so a broken connection ends a loop or a
// session without an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Copies bytes one way until the source ends or either side fails. Both sockets are held by
// reference and must outlive the coroutine; Session awaits it while they are in its frame.
asio::awaitable<void> Pump(tcp::socket& from, tcp::socket& to) {
  char data[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(data), kNoThrow);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(data, n), kNoThrow);
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Closes just the sending side, which passes the end of the stream on while the other direction
  // may still carry data.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

std::pair<std::string, std::string> SplitHostPort(std::string_view hostPort,
                                                  std::string_view defaultPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hostPort), std::string(defaultPort)};
  return {std::string(hostPort.substr(0, colon)), std::string(hostPort.substr(colon + 1))};
}
}  // namespace

// Returns the first match without regard to case. An absent header and one with an empty value
// both give an empty string; HasHeader tells them apart.
std::string ProxyRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualsNoCase(n, name)) return v;
  return {};
}

bool ProxyRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualsNoCase(n, name)) return true;
  return false;
}

struct ProxyServer::Impl {
  ProxyServer* owner;
  mutable std::mutex mu;
  std::vector<ProxyRequest> requests;
  std::unique_ptr<LoopbackServer> server;  // last: stops before the state above

  asio::awaitable<void> Session(tcp::socket client) {
    boost::beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    auto [ec, n] = co_await bhttp::async_read(client, buffer, parser, kNoThrow);
    if (ec) co_return;
    auto& req = parser.get();
    ProxyRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    for (const auto& f : req)
      record.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    {
      // The inner block releases the lock before the coroutine next suspends. The request is
      // recorded before it is changed for forwarding, so proxy credentials remain visible to the
      // test.
      std::lock_guard l(mu);
      requests.push_back(record);
    }
    tcp::resolver resolver(client.get_executor());
    tcp::socket upstream(client.get_executor());
    if (req.method() == bhttp::verb::connect) {
      auto [host, port] = SplitHostPort(record.target, "443");
      auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kNoThrow);
      // When the name doesn't resolve, the connection is closed without an answer; a failed
      // connect, by contrast, is reported as 502.
      if (rec) co_return;
      auto [cec, ep] = co_await asio::async_connect(upstream, endpoints, kNoThrow);
      std::string answer = cec ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                               : "HTTP/1.1 200 Connection established\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(answer), kNoThrow);
      if (cec) co_return;
      int now = ++owner->tunnels_;
      int seen = owner->maxTunnels_.load();
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
      // this session has stored its count or another has stored one at least as high: with now = 2
      // and seen = 1 it writes 2, and with seen = 3 it leaves the value alone.
      while (now > seen && !owner->maxTunnels_.compare_exchange_weak(seen, now)) {
      }
      // Bytes the client sent after the CONNECT head go upstream first.
      if (buffer.size() > 0) co_await asio::async_write(upstream, buffer.data(), kNoThrow);
      // Waits for both directions, so the tunnel counts as open until each side has finished.
      co_await (Pump(client, upstream) && Pump(upstream, client));
      --owner->tunnels_;
      co_return;
    }
    // Plain HTTP in absolute form: forward once in origin form.
    std::string_view target = record.target;
    if (target.substr(0, 7) != "http://") co_return;
    target.remove_prefix(7);
    size_t slash = target.find('/');
    std::string hostPort(target.substr(0, slash));
    std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
    auto [host, port] = SplitHostPort(hostPort, "80");
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kNoThrow);
    if (rec) co_return;
    auto [cec, ep] = co_await asio::async_connect(upstream, endpoints, kNoThrow);
    if (cec) co_return;
    req.target(path);
    // These two headers are meant for the proxy and don't belong in the request to the origin
    // server.
    req.erase(bhttp::field::proxy_authorization);
    req.erase("Proxy-Connection");
    // Asks the origin server to close after its answer. Pump has no notion of where a response
    // ends and stops at the end of the stream, so a connection kept alive would hold the session
    // open.
    req.keep_alive(false);
    co_await bhttp::async_write(upstream, req, kNoThrow);
    co_await (Pump(upstream, client));
  }
};

ProxyServer::ProxyServer() : impl_(std::make_unique<Impl>()) {
  // Set before the server starts, because a tunnel session reaches the counters through it.
  impl_->owner = this;
  impl_->server = std::make_unique<LoopbackServer>(
      [impl = impl_.get()](tcp::socket s, int) { return impl->Session(std::move(s)); });
}

// The server stops before the counters it updates go.
ProxyServer::~ProxyServer() {
  // The counters are declared after impl_ and would by default be destroyed before it, so it is
  // released by hand here.
  impl_.reset();
}

unsigned short ProxyServer::Port() const {
  return impl_->server->Port();
}

std::vector<ProxyRequest> ProxyServer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

}  // namespace support
