// The integrated server: one TCP port for HTTP and WebSocket, plain or TLS
// (HTTP/2 or HTTP/1.1 by ALPN), with the router and its middleware, the
// WebSocket hub, the three WebSocket routes, the allow-list and the port
// choice.
//
//   auto server = integratedServer::IntegratedServer::New(features, options);
//   common::Status failure = server->Run();  // returns when serving fails
//
// Run blocks: it runs the server's io_context on `options.threads` threads
// (the calling thread included). Stop (any thread) closes the listener and
// every connection and makes Run return success.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "integratedServer/feature.hpp"
#include "integratedServer/http1_connection.hpp"
#include "integratedServer/hub.hpp"
#include "integratedServer/router.hpp"

namespace integratedServer {

struct Features {
  std::shared_ptr<Feature> webMeeting;
  std::shared_ptr<Feature> gptCollaboration;
  std::shared_ptr<Feature> smartViewer;
};

// Features that only log, for slots without an implementation.
Features LoggingFeatures();

struct IntegratedServerOptions {
  HubSettings hub;
  // Threads that run the io_context; 0: one per core.
  unsigned threads = 0;
  // The address to listen on; empty: every local address, IPv6 and IPv4.
  std::string listenAddress;
  // Called once the listener is open, with the port it listens on (the
  // port the system chose when the configured port is 0).
  std::function<void(unsigned short port)> onListening;
  // Called before each port is tried, after rserverURL has been written back.
  std::function<void(long long port)> onPortAttempt;
  // Time limits of connections outside WebSocket sessions.
  ConnectionTimeouts timeouts;
  // How long Stop waits for connections to end before stopping hard.
  std::chrono::steady_clock::duration stopGrace = std::chrono::seconds(5);
};

class IntegratedServer {
 public:
  // Builds the router with its middleware, the hub, the WebSocket routes,
  // the allow-list and the hub callbacks. Features that are null get a
  // logging stand-in.
  static std::unique_ptr<IntegratedServer> New(Features features,
                                               IntegratedServerOptions options = {});
  ~IntegratedServer();
  IntegratedServer(const IntegratedServer&) = delete;
  IntegratedServer& operator=(const IntegratedServer&) = delete;

  // Sets up the outbound clients, adds the unexpected-route answer and the
  // features' routes, prepares TLS, then tries the ports and serves. Returns
  // the failure that ended serving (success after Stop).
  common::Status Run();

  // Any thread, any time: ends Run.
  void Stop();

  // Answers one HTTP request through the router (the HTTP/2 driver uses it).
  boost::asio::awaitable<common::http::Response> Dispatch(common::http::Request& request);

  Router& router() { return router_; }
  Hub& hub() { return hub_; }
  const std::vector<std::string>& AllowHttpIps() const { return allowHttpIps_; }
  boost::asio::io_context& context() { return context_; }

 private:
  struct ConnectionHandle;
  IntegratedServer(Features features, IntegratedServerOptions options);

  Feature& FeatureFor(const SessionPtr& session);
  common::Status ServeOn(long long port, std::shared_ptr<boost::asio::ssl::context> tls);
  boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                          std::shared_ptr<boost::asio::ssl::context> tls);
  boost::asio::awaitable<void> Connection(boost::asio::ip::tcp::socket socket,
                                          std::shared_ptr<boost::asio::ssl::context> tls);
  boost::asio::awaitable<void> Drain();
  // Runs the io_context on this thread until it stops, through faults.
  void RunGuarded();
  void Shutdown(std::optional<common::Error> failure);

  boost::asio::io_context context_;
  IntegratedServerOptions options_;
  Features features_;
  Router router_;
  Hub hub_;
  std::vector<std::string> allowHttpIps_;
  HttpService service_;

  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
  std::mutex mutex_;  // guards connections_, failure_, stopping_
  std::unordered_set<std::shared_ptr<ConnectionHandle>> connections_;
  std::optional<common::Error> failure_;
  bool stopping_ = false;
  bool shuttingDown_ = false;
};

}  // namespace integratedServer
