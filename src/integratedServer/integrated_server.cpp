#include "integratedServer/integrated_server.hpp"

#include <boost/asio/post.hpp>
#include <thread>

#include "common/tls.hpp"
#include "integratedServer/access_log.hpp"
#include "integratedServer/allow_list.hpp"
#include "integratedServer/fault.hpp"
#include "integratedServer/listener.hpp"
#include "integratedServer/middleware.hpp"
#include "integratedServer/ports.hpp"
#include "integratedServer/server_metrics.hpp"
#include "integratedServer/websocket_protocol.hpp"
#include "logger/logger.hpp"

namespace integratedServer {
namespace {

namespace asio = boost::asio;

// The upgrade itself happens on the HTTP/1.1 connection before routing; a
// request to a WebSocket path that reaches the router can't be upgraded.
asio::awaitable<common::http::Response> RefuseUpgrade(common::http::Request& request) {
  co_return ws::HandshakeRefusal(ws::CheckHandshake(request).value_or(400));
}

// The TLS context the listener serves with, made once from the set-up;
// null in mode "Non-SSL".
common::Result<std::shared_ptr<asio::ssl::context>> ServerTlsContext(
    const common::tls::TlsSetup& tls) {
  if (!tls.status) return tls.status.error();
  if (!tls.config) return std::shared_ptr<asio::ssl::context>();
  return common::tls::MakeServerContext(*tls.config, common::tls::DefaultServerAlpn());
}

// The options, with an io_context of the server's own when none is given.
IntegratedServerOptions WithContext(IntegratedServerOptions options) {
  if (!options.context) options.context = std::make_shared<asio::io_context>();
  return options;
}

}  // namespace

std::unique_ptr<IntegratedServer> IntegratedServer::New(FeatureList features,
                                                        IntegratedServerOptions options) {
  return std::unique_ptr<IntegratedServer>(
      new IntegratedServer(std::move(features), std::move(options)));
}

IntegratedServer::IntegratedServer(FeatureList features, IntegratedServerOptions options)
    : options_(WithContext(std::move(options))),
      context_(*options_.context),
      features_(std::move(features)),
      hub_(options_.hub, features_) {
  service_.dispatch = [this](common::http::Request& r) { return router_.Serve(r); };
  service_.hub = &hub_;
  service_.timeouts = options_.timeouts;
  AddRoutes();
}

IntegratedServer::~IntegratedServer() = default;

void IntegratedServer::AddRoutes() {
  auto allow = std::make_shared<const AllowList>(options_.allowList);
  std::set<std::string, std::less<>> unlogged;
  for (const auto& feature : features_) {
    for (WebSocketRoute& route : feature->WebSocket().routes) {
      router_.Handle("GET", route.path, RefuseUpgrade);
      if (!route.accessLog) unlogged.insert(route.path);
      service_.webSocketRoutes.push_back(std::move(route));
    }
    for (HttpRoute& route : feature->HttpRoutes()) {
      if (!route.accessLogged) unlogged.insert(route.path);
      Handler handler = route.allowListed ? AllowListed(allow, std::move(route.handler))
                                          : std::move(route.handler);
      handler = CountedRoute(route.path, std::move(handler));
      for (const auto& method : route.methods) router_.Handle(method, route.path, handler);
    }
  }
  // The server's own route, after the features' (none of theirs replaces
  // it): the metrics, for the allow-list's peers, never access-logged.
  const std::string metricsPath(kMetricsPath);
  router_.Handle("GET", metricsPath, CountedRoute(metricsPath, AllowListed(allow, MetricsAnswer)));
  unlogged.insert(metricsPath);
  SetMiddleware(router_, std::move(unlogged));
  router_.NoRoute(UnexpectedRoute);
}

common::Status IntegratedServer::Run(std::function<common::Status(long long port)> beforeEachPort) {
  auto tls = ServerTlsContext(options_.tls);
  if (!tls) return tls.error();
  const common::Result<PortRange>& range = options_.ports;
  if (!range) return range.error();

  std::optional<common::Error> last;
  for (long long port = range->first; port <= range->last; ++port) {
    if (beforeEachPort)
      if (common::Status ready = beforeEachPort(port); !ready) return ready;
    if (options_.onPortAttempt) options_.onPortAttempt(port);
    if (port < 0 || port > 65535)
      return common::Error(fmt::format("listen tcp: address {}: invalid port", port));

    auto listener = std::make_shared<Listener>(context_, service_, *tls, options_.stopGrace);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return common::Ok();
      listener_ = listener;
    }
    common::Status opened =
        listener->Open(options_.listenAddress, static_cast<unsigned short>(port));
    if (!opened) {
      if (!IsErrorAddressAlreadyInUse(opened.error())) return opened;
      last = opened.error();
      continue;
    }
    listener->Start();
    if (options_.onListening) options_.onListening(listener->Port());

    unsigned threads = options_.threads ? options_.threads : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    context_.restart();
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this] { RunGuarded(); });
    RunGuarded();
    for (auto& worker : workers) worker.join();
    listener->ReleasePort();

    if (auto failure = listener->Failure()) return *failure;
    return common::Ok();
  }
  return *last;
}

void IntegratedServer::RunGuarded() {
  // A fault escaping a posted handler or a timer's action is reported and
  // the thread goes on serving; the connection whose coroutine faulted ends
  // through its own guard.
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      ReportFault("posted handler", e.what());
    } catch (...) {
      ReportFault("posted handler", "unknown fault");
    }
  }
}

void IntegratedServer::Stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  if (listener_) asio::post(context_, [listener = listener_] { listener->Close(); });
}

}  // namespace integratedServer
