// The smart viewer as the integrated server sees it: every session that
// offers neither "echo-protocol" nor "gpt-collaboration-protocol" (browsers
// open "/svwr"). It has no HTTP routes.
//
// Frames on the socket are JSON objects: incoming {"type":..,"payload":{..}};
// outgoing {"type":..,"payload":{..}} or {"type":..} (see notice.hpp).
#pragma once

#include <chrono>
#include <string>

#include "integratedServer/feature.hpp"
#include "smartviewer/context.hpp"

namespace smartviewer {

struct Options {
  // Time a new connection has to send "SEND_AUTH_INFO".
  std::chrono::steady_clock::duration authDeadline = std::chrono::seconds(5);
  // The way to the viewer CGI (the CGI client); empty: none, every call
  // fails as without a CGI client.
  Transport transport;
  // The viewer CGI's URL (svwrCGIURL).
  std::string cgiURL;
};

class Feature : public integratedServer::Feature {
 public:
  Feature() : Feature(Options{}) {}
  explicit Feature(Options options);

  // Every session that offers no other feature's protocol; the upgrade
  // path "/svwr". A session that has not started authentication within
  // Options::authDeadline gets the error "AUTH_TIMEOUT" and is closed.
  integratedServer::WebSocketService WebSocket() const override;
  void OnConnect(const integratedServer::SessionPtr& session) override;
  // Decodes the envelope and dispatches the payload; malformed frames are
  // logged (secrets masked) and dropped.
  boost::asio::awaitable<void> OnMessage(const integratedServer::SessionPtr& session,
                                         std::string message) override;
  // Takes the session out of its meeting and of the connections, and tells
  // the meeting's presenters when an attendee has gone.
  boost::asio::awaitable<void> OnDisconnect(const integratedServer::SessionPtr& session) override;

  // The registry (tests read it under its lock).
  smartviewer::Dataset& Dataset() { return *context_.dataset; }

 private:
  Context context_;
  std::chrono::steady_clock::duration authDeadline_;
};

}  // namespace smartviewer
