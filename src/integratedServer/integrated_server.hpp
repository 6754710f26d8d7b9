// The integrated server: one TCP port for HTTP and WebSocket, plain or TLS
// (HTTP/2 or HTTP/1.1 by ALPN). It wires the router with its middleware,
// the WebSocket hub and the listener to the features it is given; it knows
// no feature by name.
//
//   auto server = integratedServer::IntegratedServer::New(features, options);
//   common::Status failure = server->Run(beforeEachPort);  // returns when serving fails
//
// Run blocks: it runs the server's io_context on `options.threads` threads
// (the calling thread included). Stop (any thread) closes the listener and
// every connection and makes Run return success.
//
// The server reads no configuration: everything it needs comes in its
// options (start-up builds them from the settings), so servers with
// different options can live in one process.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/tls.hpp"
#include "integratedServer/allow_list.hpp"
#include "integratedServer/feature.hpp"
#include "integratedServer/http1_connection.hpp"
#include "integratedServer/hub.hpp"
#include "integratedServer/ports.hpp"
#include "integratedServer/router.hpp"

namespace integratedServer {

class Listener;

struct IntegratedServerOptions {
  HubSettings hub;
  // Threads that run the io_context; 0: one per core.
  unsigned threads = 0;
  // The io_context the server runs; null: one of its own. Given when
  // outbound clients made before the server (for its features) are to
  // complete on the server's threads.
  std::shared_ptr<boost::asio::io_context> context;
  // The address to listen on; empty: every local address, IPv6 and IPv4.
  std::string listenAddress;
  // The ports tried in turn, or the failure of their settings, which
  // Run returns (after a failed TLS set-up's) before trying any port.
  common::Result<PortRange> ports = PortRange{};
  // The TLS mode and configuration; a failed set-up is Run's failure
  // before any port is tried. The default is mode "Non-SSL" (plain HTTP).
  common::tls::TlsSetup tls;
  // The entries of the allow-list guarding the allow-listed routes
  // (GetArrayOfAllowHttpIPs); the default admits the loopback addresses,
  // as nodeAllowHosts' default does.
  std::vector<std::string> allowList = {std::string(kLoopbackHostName), "127.0.0.1", "::1"};
  // Called once the listener is open, with the port it listens on (the
  // port the system chose when the configured port is 0).
  std::function<void(unsigned short port)> onListening;
  // Called before each port is tried, after Run's `beforeEachPort`.
  std::function<void(long long port)> onPortAttempt;
  // Time limits of connections outside WebSocket sessions.
  ConnectionTimeouts timeouts;
  // How long Stop waits for connections to end before stopping hard.
  std::chrono::steady_clock::duration stopGrace = std::chrono::seconds(5);
};

class IntegratedServer {
 public:
  // Builds the router with its middleware, the features' HTTP routes and
  // WebSocket routes, the allow-list and the hub callbacks.
  static std::unique_ptr<IntegratedServer> New(FeatureList features,
                                               IntegratedServerOptions options = {});
  ~IntegratedServer();
  IntegratedServer(const IntegratedServer&) = delete;
  IntegratedServer& operator=(const IntegratedServer&) = delete;

  // Prepares TLS (the context is made once from options.tls), then tries
  // the ports of options.ports in turn and serves on the first one that is
  // free. Before each port, `beforeEachPort` runs; its failure ends Run.
  // Returns the failure that ended serving (success after Stop).
  common::Status Run(std::function<common::Status(long long port)> beforeEachPort = {});

  // Any thread, any time: ends Run.
  void Stop();

  // Any thread: serves new TLS handshakes with the certificate of `tls`
  // (normally the same files read again, after a renewal). Connections
  // already open keep theirs; none is closed. Fails, changing nothing, when
  // the set-up failed or its context can't be made, and when the server
  // was started without TLS (it can't begin to speak it) or `tls` has none.
  common::Status ReloadTls(const common::tls::TlsSetup& tls);

  // The executor that serves connections (outbound clients complete on it).
  boost::asio::any_io_executor Executor() { return context_.get_executor(); }
  // The WebSocket sessions live now.
  std::size_t SessionCount() const { return hub_.SessionCount(); }

 private:
  IntegratedServer(FeatureList features, IntegratedServerOptions options);

  void AddRoutes();
  // Runs the io_context on this thread until it stops, through faults.
  void RunGuarded();

  IntegratedServerOptions options_;   // first: its io_context outlives every other member
  boost::asio::io_context& context_;  // *options_.context
  FeatureList features_;
  Router router_;
  integratedServer::Hub hub_;
  HttpService service_;

  std::mutex mutex_;  // guards listener_, stopping_, tls_
  std::shared_ptr<Listener> listener_;
  bool stopping_ = false;
  // The context new listeners serve with (null: plain HTTP), set by Run
  // (unless ReloadTls came first) and by ReloadTls.
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace integratedServer
