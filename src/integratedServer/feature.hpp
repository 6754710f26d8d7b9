// What the integrated server calls in a feature (web meeting, smart viewer,
// GPT collaboration). Each feature owns its registry; the server holds one
// Feature per kind and picks one per session from the subprotocol offer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "integratedServer/router.hpp"
#include "integratedServer/session.hpp"

namespace integratedServer {

class Feature {
 public:
  virtual ~Feature() = default;

  // A session was upgraded; runs before its first message.
  virtual void OnConnect(const SessionPtr& session) = 0;

  // One text message; the messages of a session arrive one at a time, in
  // order, on the session's own strand.
  virtual boost::asio::awaitable<void> OnMessage(const SessionPtr& session,
                                                 std::string message) = 0;

  // The session has ended (after its last message).
  virtual boost::asio::awaitable<void> OnDisconnect(const SessionPtr& session) = 0;

  // Adds the feature's HTTP routes; `allowList` is the list of addresses
  // admitted to the web meeting API (other features ignore it).
  virtual void SetUpHttpRouter(Router& router, const std::vector<std::string>& allowList) {}
};

}  // namespace integratedServer
