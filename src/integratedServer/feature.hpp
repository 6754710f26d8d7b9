// What a feature (web meeting, smart viewer, GPT collaboration, ...) tells
// the integrated server: the WebSocket connections it serves, its HTTP
// routes, and its session callbacks. The server knows no feature by name:
// `tidewire` hands it a list of features, and everything the server does
// for a feature follows from these declarations.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "integratedServer/router.hpp"
#include "integratedServer/session.hpp"
#include "integratedServer/websocket_route.hpp"

namespace integratedServer {

// Which WebSocket sessions belong to the feature. A session belongs to the
// first feature of the server's list whose `offeredProtocol` is an element
// of the first "Sec-WebSocket-Protocol" header of its upgrade request
// (elements split at ",", compared exactly: no trimming, case-sensitive),
// otherwise to the feature marked `fallback`. The path of the upgrade plays
// no part in the choice.
struct WebSocketService {
  // The feature's name in the server's metrics (label "feature"): a fixed
  // word such as "webmeeting".
  std::string name;
  std::vector<WebSocketRoute> routes;
  std::string offeredProtocol;  // empty: chosen only as the fallback
  bool fallback = false;
  // A session must authenticate within this time of its connect callback:
  // the feature calls Session::StopAuthDeadline when it does. Otherwise the
  // session is sent `authTimeoutMessage` and a close frame. Zero: no
  // deadline.
  std::chrono::steady_clock::duration authDeadline{};
  std::string authTimeoutMessage{};
};

// One HTTP route of a feature.
struct HttpRoute {
  std::vector<std::string> methods;
  std::string path;
  Handler handler;
  // True: served only when the TCP peer is on the `nodeAllowHosts`
  // allow-list; anyone else gets 403 "403 Forbidden".
  bool allowListed = false;
  // False: no request to this path is ever access-logged.
  bool accessLogged = true;
};

class Feature {
 public:
  virtual ~Feature() = default;

  virtual WebSocketService WebSocket() const = 0;
  virtual std::vector<HttpRoute> HttpRoutes() { return {}; }

  // A session was upgraded; runs before its first message.
  virtual void OnConnect(const SessionPtr& session) = 0;

  // One text message; the messages of a session arrive one at a time, in
  // order, on the session's own strand.
  virtual boost::asio::awaitable<void> OnMessage(const SessionPtr& session,
                                                 std::string message) = 0;

  // A message the feature can handle at once, waiting for nothing (no
  // outside call): handles it and returns true, sparing the coroutine that
  // OnMessage needs. Otherwise returns false with `message` untouched, and
  // OnMessage runs for it. Same order and strand as OnMessage.
  virtual bool OnMessageNow(const SessionPtr&, std::string&) { return false; }

  // The session has ended (after its last message).
  virtual boost::asio::awaitable<void> OnDisconnect(const SessionPtr& session) = 0;

  // The server is stopping and every session has disconnected (their
  // OnDisconnect has returned): finish the outbound work the feature still
  // owes, up to `deadline`. Whatever is left then stays the feature's own.
  virtual boost::asio::awaitable<void> OnStop(std::chrono::steady_clock::time_point deadline) {
    co_return;
  }
};

using FeatureList = std::vector<std::shared_ptr<Feature>>;

}  // namespace integratedServer
