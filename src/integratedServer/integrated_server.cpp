#include "integratedServer/integrated_server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <thread>

#include "common/tls.hpp"
#include "config/config.hpp"
#include "httpClient/http_client.hpp"
#include "integratedServer/access_log.hpp"
#include "integratedServer/allow_list.hpp"
#include "integratedServer/deadline.hpp"
#include "integratedServer/fault.hpp"
#include "integratedServer/feature_choice.hpp"
#include "integratedServer/http2_connection.hpp"
#include "integratedServer/middleware.hpp"
#include "integratedServer/ports.hpp"
#include "integratedServer/stub_feature.hpp"
#include "integratedServer/websocket_protocol.hpp"
#include "logger/logger.hpp"

namespace integratedServer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

tcp::endpoint Normalize(const tcp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
  return endpoint;
}

std::error_code ToStd(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return std::error_code(ec.value(), std::system_category());
  return ec;
}

// Accept failures that pass: the server waits a moment and accepts again.
bool IsTransientAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

Handler WebSocketRouteHandler() {
  // The upgrade itself happens on the HTTP/1.1 connection before routing; a
  // request that reaches the router can't be upgraded.
  return [](common::http::Request& request) -> asio::awaitable<common::http::Response> {
    co_return ws::HandshakeRefusal(ws::CheckHandshake(request).value_or(400));
  };
}

}  // namespace

struct IntegratedServer::ConnectionHandle {
  asio::any_io_executor executor;
  tcp::socket* socket = nullptr;  // touched only on `executor`
};

Features LoggingFeatures() {
  return {std::make_shared<LoggingFeature>("web meeting"),
          std::make_shared<LoggingFeature>("GPT collaboration"),
          std::make_shared<LoggingFeature>("smart viewer")};
}

std::unique_ptr<IntegratedServer> IntegratedServer::New(Features features,
                                                        IntegratedServerOptions options) {
  return std::unique_ptr<IntegratedServer>(
      new IntegratedServer(std::move(features), std::move(options)));
}

IntegratedServer::IntegratedServer(Features features, IntegratedServerOptions options)
    : options_(std::move(options)), features_(std::move(features)), hub_(options_.hub) {
  Features stand = LoggingFeatures();
  if (!features_.webMeeting) features_.webMeeting = stand.webMeeting;
  if (!features_.gptCollaboration) features_.gptCollaboration = stand.gptCollaboration;
  if (!features_.smartViewer) features_.smartViewer = stand.smartViewer;

  SetMiddleware(router_);

  service_.dispatch = [this](common::http::Request& r) { return router_.Serve(r); };
  service_.hub = &hub_;
  service_.timeouts = options_.timeouts;
  service_.webSocketRoutes = {
      {"/svwr", "", false},
      {"/signaling", std::string(kWebMeetingProtocol), false},
      {"/gpt-collaboration", std::string(kGPTCollaborationProtocol), true},
  };
  for (const auto& route : service_.webSocketRoutes)
    router_.Handle("GET", route.path, WebSocketRouteHandler());

  allowHttpIps_ = GetArrayOfAllowHttpIPs();

  hub_.HandleConnect([this](const SessionPtr& session) {
    const auto& request = session->Request();
    auto agent = request.headers.Find("User-Agent");
    logger::Printf("ws", "Connected. RemoteAddr: [{}], UserAgent: [{}]",
                   FormatEndpoint(request.remote), agent ? std::string(*agent) : "unknown");
    FeatureFor(session).OnConnect(session);
  });
  hub_.HandleMessage([this](SessionPtr session, std::string message) -> asio::awaitable<void> {
    co_await FeatureFor(session).OnMessage(session, std::move(message));
  });
  hub_.HandleDisconnect([this](SessionPtr session) -> asio::awaitable<void> {
    logger::Printf("ws", "Disconnected. RemoteAddr: [{}]",
                   FormatEndpoint(session->Request().remote));
    co_await FeatureFor(session).OnDisconnect(session);
  });
}

IntegratedServer::~IntegratedServer() = default;

Feature& IntegratedServer::FeatureFor(const SessionPtr& session) {
  switch (ChooseFeature(session->Request())) {
    case FeatureKind::kWebMeeting:
      return *features_.webMeeting;
    case FeatureKind::kGPTCollaboration:
      return *features_.gptCollaboration;
    case FeatureKind::kSmartViewer:
    default:
      return *features_.smartViewer;
  }
}

asio::awaitable<common::http::Response> IntegratedServer::Dispatch(common::http::Request& request) {
  return router_.Serve(request);
}

common::Status IntegratedServer::Run() {
  httpClient::SetUpHttpClient(context_.get_executor());
  if (common::Status gpt = httpClient::SetUpHttpClientForGPT(context_.get_executor()); !gpt)
    return common::Error(fmt::format(
        "failed in chatGPT-related setup, please check the chatgpt-related configuration items "
        "in rserver.conf again. error:[{}]",
        gpt.error().text));

  router_.NoRoute(UnexpectedRoute);
  features_.gptCollaboration->SetUpHttpRouter(router_, allowHttpIps_);
  features_.webMeeting->SetUpHttpRouter(router_, allowHttpIps_);

  common::tls::TlsSetup tls = common::tls::GetTLSConfig();
  if (!tls.status) return tls.status.error();

  auto range = GetPortRange();
  if (!range) return range.error();

  const std::string rserverURL = config::Get(config::key::kRserverURL);
  bool writeBack = !config::Get(config::key::kPortRange).empty() && !rserverURL.empty();

  const std::vector<std::string> alpn = common::tls::DefaultServerAlpn();

  std::optional<common::Error> last;
  for (long long port = range->first; port <= range->last; ++port) {
    if (writeBack) {
      common::Status written =
          config::Config::Write(config::Get(config::key::kConfigPath), "=",
                                config::key::kRserverURL, URLWithPort(rserverURL, port));
      if (!written)
        return common::Error(
            "configuration file update error during automatic port assignment.\nerror: " +
                written.error().text,
            written.error().code);
    }
    if (options_.onPortAttempt) options_.onPortAttempt(port);

    std::shared_ptr<asio::ssl::context> context;
    if (tls.mode == common::tls::kModeSSL) {
      // The listener reads the certificate and key files when it opens.
      auto pair = common::tls::LoadKeyPair(config::Get(config::key::kNodeSSLCert),
                                           config::Get(config::key::kNodeSSLKey));
      if (!pair) return pair.error();
      auto made = common::tls::MakeServerContext(*pair, alpn);
      if (!made) return made.error();
      context = *made;
    } else if (tls.mode == common::tls::kModeSSLWithCA) {
      auto made = common::tls::MakeServerContext(*tls.config, alpn);
      if (!made) return made.error();
      context = *made;
    }

    common::Status served = ServeOn(port, context);
    if (served) return served;
    if (!IsErrorAddressAlreadyInUse(served.error())) return served;
    last = served.error();
  }
  return *last;
}

common::Status IntegratedServer::ServeOn(long long port, std::shared_ptr<asio::ssl::context> tls) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return common::Ok();
  }
  if (port < 0 || port > 65535)
    return common::Error(fmt::format("listen tcp: address {}: invalid port", port));

  acceptors_.clear();
  // The acceptors live on one strand: their loops and Shutdown's close.
  auto acceptStrand = asio::make_strand(context_);
  auto open = [&](const tcp::endpoint& endpoint, bool dualStack) -> common::Status {
    auto acceptor = std::make_unique<tcp::acceptor>(acceptStrand);
    error_code ec;
    auto fail = [&](std::string_view step) {
      return common::Error(
          fmt::format("listen tcp {}: {}: {}", FormatEndpoint(endpoint), step, ec.message()),
          ToStd(ec));
    };
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return fail("socket");
    if (dualStack) acceptor->set_option(asio::ip::v6_only(false), ec);
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec) return fail("bind");
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    acceptors_.push_back(std::move(acceptor));
    return common::Ok();
  };

  auto portNumber = static_cast<unsigned short>(port);
  common::Status opened;
  if (options_.listenAddress.empty()) {
    opened = open(tcp::endpoint(tcp::v6(), portNumber), true);
    if (!opened && opened.error().code.value() == EAFNOSUPPORT)
      opened = open(tcp::endpoint(tcp::v4(), portNumber), false);
  } else {
    error_code ec;
    auto address = asio::ip::make_address(options_.listenAddress, ec);
    if (ec)
      return common::Error(
          fmt::format("listen tcp: address {}: {}", options_.listenAddress, ec.message()));
    opened = open(tcp::endpoint(address, portNumber), false);
  }
  if (!opened) {
    acceptors_.clear();
    return opened;
  }

  for (auto& acceptor : acceptors_)
    asio::co_spawn(acceptor->get_executor(), AcceptLoop(*acceptor, tls), asio::detached);
  if (options_.onListening) options_.onListening(acceptors_.front()->local_endpoint().port());

  unsigned threads = options_.threads ? options_.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  context_.restart();
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this] { RunGuarded(); });
  RunGuarded();
  for (auto& worker : workers) worker.join();
  acceptors_.clear();

  std::lock_guard lock(mutex_);
  if (failure_) return *failure_;
  return common::Ok();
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

asio::awaitable<void> IntegratedServer::AcceptLoop(tcp::acceptor& acceptor,
                                                   std::shared_ptr<asio::ssl::context> tls) {
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    tcp::socket socket(asio::make_strand(context_));
    error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      {
        std::lock_guard lock(mutex_);
        if (shuttingDown_) co_return;
      }
      if (IsTransientAcceptError(ec)) {
        asio::steady_timer timer(context_, pause);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
        continue;
      }
      Shutdown(common::Error("accept: " + ec.message(), ToStd(ec)));
      co_return;
    }
    pause = std::chrono::milliseconds(5);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Connection(std::move(socket), tls), asio::detached);
  }
}

asio::awaitable<void> IntegratedServer::Connection(tcp::socket socket,
                                                   std::shared_ptr<asio::ssl::context> tls) {
  auto handle = std::make_shared<ConnectionHandle>();
  handle->executor = socket.get_executor();
  handle->socket = &socket;
  {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) co_return;
    connections_.insert(handle);
  }
  try {
    error_code ec;
    tcp::endpoint remote = Normalize(socket.remote_endpoint(ec));
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      if (!tls) {
        co_await ServeHttp1(socket, remote, service_);
      } else {
        TlsStream stream(std::move(socket), *tls);
        handle->socket = &stream.next_layer();
        {
          Deadline handshake(stream.next_layer());
          handshake.Start(options_.timeouts.tlsHandshake);
          co_await stream.async_handshake(asio::ssl::stream_base::server,
                                          asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ec) {
          if (NegotiatedProtocol(stream) == "h2") {
            // Named: g++ 12 destroys a temporary made inside co_await twice.
            integratedServer::Dispatch dispatch = [this](common::http::Request& r) {
              return router_.Serve(r);
            };
            co_await ServeHttp2(stream, remote, std::move(dispatch), options_.timeouts.http2Idle);
          } else {
            co_await ServeHttp1(stream, remote, service_);
          }
        }
        stream.next_layer().close(ec);
        handle->socket = &socket;
      }
    }
  } catch (const std::exception& e) {
    ReportFault("connection", e.what());
  } catch (...) {
    ReportFault("connection", "unknown fault");
  }
  error_code ignored;
  socket.close(ignored);
  handle->socket = nullptr;
  std::lock_guard lock(mutex_);
  connections_.erase(handle);
}

void IntegratedServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  asio::post(context_, [this] { Shutdown(std::nullopt); });
}

void IntegratedServer::Shutdown(std::optional<common::Error> failure) {
  std::vector<std::shared_ptr<ConnectionHandle>> open;
  {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) return;
    shuttingDown_ = true;
    if (failure) failure_ = std::move(failure);
    open.assign(connections_.begin(), connections_.end());
  }
  for (auto& acceptor : acceptors_) {
    asio::post(acceptor->get_executor(), [a = acceptor.get()] {
      error_code ec;
      a->close(ec);
    });
  }
  for (auto& handle : open) {
    asio::post(handle->executor, [handle] {
      error_code ec;
      if (handle->socket) handle->socket->close(ec);
    });
  }
  asio::co_spawn(context_, Drain(), asio::detached);
}

asio::awaitable<void> IntegratedServer::Drain() {
  auto deadline = std::chrono::steady_clock::now() + options_.stopGrace;
  asio::steady_timer timer(context_);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (connections_.empty()) break;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  context_.stop();
}

}  // namespace integratedServer
