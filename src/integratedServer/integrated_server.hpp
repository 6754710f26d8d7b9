// The integrated server: one TCP port for HTTP and WebSocket, plain or TLS
// (HTTP/2 or HTTP/1.1 by ALPN). It wires the router with its middleware,
// the WebSocket hub and the listener to the features it is given; it knows
// no feature by name.
//
//   auto server = integratedServer::IntegratedServer::New(features, options);
//   common::Status failure = server->Run(beforeEachPort);  // returns when serving fails
//
// Run blocks: it runs the server's io_context on `options.threads` threads
// (the calling thread included). Stop (any thread) drains the server
// (DrainSettings) and makes Run return success.
//
// The server answers GET /livez and GET /readyz itself (health.hpp):
// ready while the listener is open and no stop has begun, and while the
// checks of `options.readinessChecks` hold.
//
// The server reads no configuration: everything it needs comes in its
// options (start-up builds them from the settings), so servers with
// different options can live in one process.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/tls.hpp"
#include "integratedServer/allow_list.hpp"
#include "integratedServer/feature.hpp"
#include "integratedServer/health.hpp"
#include "integratedServer/http1_connection.hpp"
#include "integratedServer/hub.hpp"
#include "integratedServer/ports.hpp"
#include "integratedServer/router.hpp"

namespace integratedServer {

class Listener;

// How a stop drains the server. From its start the server is not ready
// (/readyz 503) and accepts nothing more; idle HTTP/1.1 connections close,
// HTTP/2 connections are sent GOAWAY, requests in progress finish, and the
// WebSocket sessions are closed with 1001 ("going away") at points spread
// evenly over `window`, each once the message it is handling is done.
// `closing` after the window, whatever is still open is closed hard. The
// sessions' disconnect callbacks then have until the deadline, `allowance`
// later, which is also the deadline the features' OnStop are given; a
// second after it the server stops, whatever is still running.
struct DrainSettings {
  using Duration = std::chrono::steady_clock::duration;
  // Zero: every session is sent its close at once.
  Duration window = std::chrono::seconds(10);
  // For the last closing handshakes (a peer's answer to 1001) and the
  // requests still running.
  Duration closing = std::chrono::seconds(2);
  // For the last disconnect callbacks (web meeting's webhook events) and
  // the features' OnStop.
  Duration allowance = std::chrono::seconds(5);

  // How long after the stop's start the features' OnStop deadline falls.
  Duration Deadline() const { return window + closing + allowance; }
  // The longest a stop takes, the last second included.
  Duration Limit() const { return Deadline() + std::chrono::seconds(1); }
};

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
  // What Stop does.
  DrainSettings drain;
  // Conditions of readiness besides the server's own ("listener": the
  // listener is open; "shutdown": no stop has begun), in /readyz's order.
  ReadinessChecks readinessChecks;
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

  // Any thread, any time; once (later calls do nothing): drains the server
  // by options.drain, calls every feature's OnStop, then ends Run. Before
  // Run listens, Run returns at once.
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
  // Whether /readyz answers 200 now.
  bool Ready() const;

 private:
  using Clock = std::chrono::steady_clock;

  IntegratedServer(FeatureList features, IntegratedServerOptions options);

  void AddRoutes();
  // Runs the io_context on this thread until it stops, through faults.
  void RunGuarded();
  // Stop, with these settings; a failure is what Run returns.
  void BeginStop(const DrainSettings& drain, std::optional<common::Error> failure);
  // The drain, on the context; stops the context at its end.
  boost::asio::awaitable<void> Shutdown(std::shared_ptr<Listener> listener, DrainSettings drain);
  // Every feature's OnStop, until all have returned or a second after the
  // deadline.
  boost::asio::awaitable<void> StopFeatures(Clock::time_point deadline);

  IntegratedServerOptions options_;   // first: its io_context outlives every other member
  boost::asio::io_context& context_;  // *options_.context
  FeatureList features_;
  Router router_;
  integratedServer::Hub hub_;
  HttpService service_;

  std::mutex mutex_;  // guards listener_, failure_, tls_ and the start of a stop
  std::shared_ptr<Listener> listener_;
  // The context new listeners serve with (null: plain HTTP), set by Run
  // (unless ReloadTls came first) and by ReloadTls.
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::optional<common::Error> failure_;  // what ended serving
  std::atomic<bool> stopping_{false};     // a stop has begun
  std::atomic<bool> listening_{false};    // the listener is open (until the stop)
  ReadinessChecks readiness_;             // the server's own checks and the options'
};

}  // namespace integratedServer
