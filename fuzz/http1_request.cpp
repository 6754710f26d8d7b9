// HTTP/1.1 requests read from arbitrary bytes as a connection reads them
// (pipelined, one after another), then taken through what follows on the
// server: the WebSocket route and handshake checks, the body helper and
// the router.
#include "integratedServer/http1_request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/helpers.hpp"
#include "integratedServer/router.hpp"
#include "integratedServer/websocket_protocol.hpp"

namespace {

namespace asio = boost::asio;
using integratedServer::ParsedRequest;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The "?" is there even with an empty query: "/api" gives "/api?".
asio::awaitable<common::http::Response> Echo(common::http::Request& request) {
  co_return common::http::TextResponse(200, request.path + "?" + request.query);
}

struct Server {
  Server() {
    router.Handle("GET", "/api", Echo);
    router.Handle("POST", "/api", Echo);
    router.NoRoute([](common::http::Request&) -> asio::awaitable<common::http::Response> {
      co_return common::http::TextResponse(404, "404 page not found");
    });
  }
  asio::io_context io;
  integratedServer::Router router;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const asio::ip::tcp::endpoint remote(asio::ip::make_address("127.0.0.1"), 40000);
  // Each pass reads the request at the front and drops its bytes: of 60 bytes, a first request of
  // 40 leaves 20 for the next pass.
  while (!bytes.empty()) {
    ParsedRequest parsed = integratedServer::ParseRequest(bytes, remote);
    Check(parsed.consumed <= bytes.size());
    // Bytes that yield no request end the input; a refusal must carry one of these three statuses.
    if (parsed.outcome != ParsedRequest::Outcome::kRequest) {
      if (parsed.outcome == ParsedRequest::Outcome::kRefused)
        Check(parsed.status == 400 || parsed.status == 413 || parsed.status == 431);
      break;
    }
    // A request that consumed nothing would be read again forever.
    Check(parsed.consumed > 0);
    common::http::Request& request = parsed.request;
    Check(request.body.size() <= common::kMaxRequestBodyBytes);
    (void)common::ReadBodyForString(request);
    if (request.method == "GET" && request.path == "/signaling") {  // a WebSocket route
      // CheckHandshake's result tests true when the handshake is refused, so the upgrade answer is
      // built only for one that passes.
      if (!integratedServer::ws::CheckHandshake(request))
        (void)integratedServer::ws::UpgradeResponse(request, "echo-protocol");
    } else {
      common::http::Response response;
      asio::co_spawn(
          server.io,
          [&]() -> asio::awaitable<void> { response = co_await server.router.Serve(request); },
          asio::detached);
      // run() leaves the context stopped once it is out of work; without restart() the next
      // request's coroutine would not run. It returns only after the coroutine is done, so the
      // references to request and response stay valid.
      server.io.restart();
      server.io.run();
      Check(response.status >= 200 && response.status < 600);
    }
    // Bytes after a request that ends the connection are not read.
    if (!parsed.keepAlive) break;
    bytes.remove_prefix(parsed.consumed);
  }
  return 0;
}
