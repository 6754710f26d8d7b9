/*
 * Wires features, router, hub and listener into one server and carries it from the search for a
 * port through serving to a drained stop. The constructor registers the routes; Run then opens a
 * listener on a free port and lends its thread to the io_context. Stop and a failure to accept
 * both go through BeginStop, which spawns Shutdown on that same io_context. Once Shutdown has
 * drained the connections and stopped the features it stops the context, and that makes Run
 * return. mutex_ orders a stop or a new certificate against the creation of the listener.
 */
#include "integratedServer/integrated_server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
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

// How often a stop looks whether what it waits for has happened.
constexpr auto kStopPoll = std::chrono::milliseconds(10);
// How long after their deadline the features' OnStop are waited for.
constexpr auto kStopMargin = std::chrono::seconds(1);

// Waits until `done` holds or `until` has come.
asio::awaitable<void> WaitUntil(std::function<bool()> done,
                                std::chrono::steady_clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done() && std::chrono::steady_clock::now() < until) {
    // The last sleep is cut to what remains: with 4 ms left it waits 4 ms, not 10, so the poll
    // doesn't overshoot `until`.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        kStopPoll, until - std::chrono::steady_clock::now()));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Takes the feature by value, so the coroutine's frame keeps it alive until OnStop returns.
asio::awaitable<void> StopFeature(std::shared_ptr<Feature> feature,
                                  std::chrono::steady_clock::time_point deadline) {
  co_await feature->OnStop(deadline);
}

}  // namespace

std::unique_ptr<IntegratedServer> IntegratedServer::New(FeatureList features,
                                                        IntegratedServerOptions options) {
  return std::unique_ptr<IntegratedServer>(
      new IntegratedServer(std::move(features), std::move(options)));
}

// options_ is initialised first, and WithContext has filled in its io_context by then, so context_
// can bind to it; hub_ in turn needs features_ already moved in.
IntegratedServer::IntegratedServer(FeatureList features, IntegratedServerOptions options)
    : options_(WithContext(std::move(options))),
      context_(*options_.context),
      features_(std::move(features)),
      hub_(options_.hub, features_) {
  readiness_ = {
      {"listener", [this] { return listening_.load() ? std::string() : "not listening"; }},
      {"shutdown", [this] { return stopping_.load() ? "stopping" : std::string(); }},
  };
  for (ReadinessCheck& check : options_.readinessChecks) readiness_.push_back(std::move(check));
  options_.readinessChecks.clear();
  service_.dispatch = [this](common::http::Request& r) { return router_.Serve(r); };
  service_.hub = &hub_;
  service_.timeouts = options_.timeouts;
  // Comes last because AddRoutes copies readiness_ for the readiness route; a check added later
  // would be missing there.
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
      // Counting wraps the allow-list, so requests the list turns away pass through the counter
      // too.
      handler = CountedRoute(route.path, std::move(handler));
      for (const auto& method : route.methods) router_.Handle(method, route.path, handler);
    }
  }
  // The server's own: health, for load balancers and the service manager's
  // watchers.
  auto checks = std::make_shared<const ReadinessChecks>(readiness_);
  for (auto [path, handler] : {std::pair{kLivenessPath, LivenessHandler()},
                               std::pair{kReadinessPath, ReadinessHandler(checks)}}) {
    unlogged.insert(std::string(path));
    Handler guarded = AllowListed(allow, std::move(handler));
    for (const char* method : {"GET", "HEAD"}) router_.Handle(method, std::string(path), guarded);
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
  {
    std::lock_guard lock(mutex_);
    if (!tls_) tls_ = *tls;
  }
  const common::Result<PortRange>& range = options_.ports;
  if (!range) return range.error();

  std::optional<common::Error> last;
  // Only an address in use moves on to the next port. For 8080 to 8082 with 8080 taken, its error
  // is kept in `last`, 8081 opens and serves, and 8082 is never tried.
  for (long long port = range->first; port <= range->last; ++port) {
    if (beforeEachPort)
      if (common::Status ready = beforeEachPort(port); !ready) return ready;
    if (options_.onPortAttempt) options_.onPortAttempt(port);
    // Checked while still a long long: the cast below would turn 65536 into 0, which lets the
    // system choose a port.
    if (port < 0 || port > 65535)
      return common::Error(fmt::format("listen tcp: address {}: invalid port", port));

    // Accepting that fails for good ends serving: everything closes at once.
    auto onFailure = [this](common::Error failure) {
      // With no window, Shutdown's hard close falls `closing` after the failure: 2 s with the
      // default settings instead of 12.
      DrainSettings now = options_.drain;
      now.window = Clock::duration::zero();
      BeginStop(now, std::move(failure));
    };
    std::shared_ptr<Listener> listener;
    {
      // stopping_ is tested and listener_ set under one lock, so a stop either is seen here or
      // finds the listener to drain. Likewise a reload either is already in tls_ or reaches the
      // new listener.
      std::lock_guard lock(mutex_);
      if (stopping_) return common::Ok();
      listener = std::make_shared<Listener>(context_, service_, tls_, onFailure);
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
    listening_ = true;
    if (options_.onListening) options_.onListening(listener->Port());

    unsigned threads = options_.threads ? options_.threads : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    // A context that was stopped before would make run return at once without this.
    context_.restart();
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this] { RunGuarded(); });
    RunGuarded();
    for (auto& worker : workers) worker.join();
    listener->ReleasePort();
    listening_ = false;

    std::lock_guard lock(mutex_);
    if (failure_) return *failure_;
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
      // Asio lets run be called again after an exception without a restart. A normal return means
      // the context was stopped or ran out of work, and ends this thread's part.
      context_.run();
      return;
    } catch (const std::exception& e) {
      ReportFault("posted handler", e.what());
    } catch (...) {
      ReportFault("posted handler", "unknown fault");
    }
  }
}

common::Status IntegratedServer::ReloadTls(const common::tls::TlsSetup& tls) {
  // options_ is not changed after construction.
  if (!options_.tls.config)
    return common::Error("the server was started without TLS: only a restart can add it");
  if (!tls.status) return tls.status.error();
  if (!tls.config) return common::Error("the TLS settings name no certificate and key");
  // Made before the lock is taken, so a failure leaves tls_ untouched and the work doesn't hold up
  // a stop.
  auto context = common::tls::MakeServerContext(*tls.config, common::tls::DefaultServerAlpn());
  if (!context) return context.error();
  std::lock_guard lock(mutex_);
  tls_ = *context;
  if (listener_) listener_->UseTls(tls_);
  return common::Ok();
}

void IntegratedServer::Stop() {
  BeginStop(options_.drain, std::nullopt);
}

bool IntegratedServer::Ready() const {
  return ReadinessAnswer(readiness_).status == 200;
}

void IntegratedServer::BeginStop(const DrainSettings& drain, std::optional<common::Error> failure) {
  std::lock_guard lock(mutex_);
  // The first failure wins, and it is recorded even when a stop is already under way; Run then
  // returns it, but the drain in progress keeps its settings.
  if (failure && !failure_) failure_ = std::move(failure);
  if (stopping_.exchange(true)) return;
  // Without a listener there is nothing to drain, and Run returns on seeing stopping_.
  if (listener_) asio::co_spawn(context_, Shutdown(listener_, drain), asio::detached);
}

asio::awaitable<void> IntegratedServer::Shutdown(std::shared_ptr<Listener> listener,
                                                 DrainSettings drain) {
  // With the default settings the window ends 10 s after the start, the hard close comes at 12 s
  // and the deadline at 17 s.
  const Clock::time_point start = Clock::now();
  const Clock::time_point windowEnd = start + drain.window;
  const Clock::time_point hardAt = windowEnd + drain.closing;
  const Clock::time_point deadline = start + drain.Deadline();
  listening_ = false;
  Listener::DrainCount count = listener->Drain(windowEnd);
  logger::Printf("info",
                 "Stopping server: {} WebSocket sessions close within {}, {} other connections "
                 "finish what they do.",
                 count.sessions, FormatDuration(drain.window), count.others);
  // The reference is good across the waits because `listener` is a parameter kept in the
  // coroutine's frame.
  auto gone = [&listener] { return listener->ConnectionCount() == 0; };
  co_await WaitUntil(gone, hardAt);
  // A drain that empties after 3 s forces nothing and goes straight on, so by default OnStop then
  // has 14 s until the deadline.
  if (std::size_t forced = listener->Force(); forced > 0) {
    logger::Printf("info", "Stopping server: {} connections still open are closed.", forced);
    co_await WaitUntil(gone, deadline);
  }
  co_await StopFeatures(deadline);
  logger::Print("info", "Server stopped.");
  // Makes run return on each thread, dropping what is still pending. This includes work of others
  // when the io_context was given in the options.
  context_.stop();
}

asio::awaitable<void> IntegratedServer::StopFeatures(Clock::time_point deadline) {
  // Shared with the completion handlers, since a slow feature can finish after this coroutine has
  // given up waiting and its frame is gone.
  auto running = std::make_shared<std::atomic<std::size_t>>(features_.size());
  for (const auto& feature : features_) {
    asio::co_spawn(context_, StopFeature(feature, deadline), [running](std::exception_ptr fault) {
      if (fault) {
        try {
          std::rethrow_exception(fault);
        } catch (const std::exception& e) {
          ReportFault("feature stop", e.what());
        } catch (...) {
          ReportFault("feature stop", "unknown fault");
        }
      }
      // Counted down after a fault too, or the wait below would run its full length.
      running->fetch_sub(1);
    });
  }
  co_await WaitUntil([&running] { return running->load() == 0; }, deadline + kStopMargin);
}

}  // namespace integratedServer
