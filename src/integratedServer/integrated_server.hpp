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
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.hpp"
#include "integratedServer/feature.hpp"
#include "integratedServer/http1_connection.hpp"
#include "integratedServer/hub.hpp"
#include "integratedServer/router.hpp"

namespace integratedServer {

class Listener;

struct IntegratedServerOptions {
  HubSettings hub;
  // Threads that run the io_context; 0: one per core.
  unsigned threads = 0;
  // The address to listen on; empty: every local address, IPv6 and IPv4.
  std::string listenAddress;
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

  // Prepares TLS (the context is made once), then tries the configured
  // ports in turn and serves on the first one that is free. Before each
  // port, `beforeEachPort` runs; its failure ends Run. Returns the failure
  // that ended serving (success after Stop).
  common::Status Run(std::function<common::Status(long long port)> beforeEachPort = {});

  // Any thread, any time: ends Run.
  void Stop();

  // The executor that serves connections (outbound clients complete on it).
  boost::asio::any_io_executor Executor() { return context_.get_executor(); }
  // The hub (tests and benchmarks count its live sessions).
  const integratedServer::Hub& Hub() const { return hub_; }

 private:
  IntegratedServer(FeatureList features, IntegratedServerOptions options);

  void AddRoutes(const std::vector<std::string>& allowList);
  // Runs the io_context on this thread until it stops, through faults.
  void RunGuarded();

  boost::asio::io_context context_;
  IntegratedServerOptions options_;
  FeatureList features_;
  Router router_;
  integratedServer::Hub hub_;
  HttpService service_;

  std::mutex mutex_;  // guards listener_, stopping_
  std::shared_ptr<Listener> listener_;
  bool stopping_ = false;
};

}  // namespace integratedServer
