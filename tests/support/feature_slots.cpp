/*
 * Wraps whatever feature a test puts into a slot in a SlotFeature, so the server sees the slot's
 * WebSocket declaration while the callbacks and routes run in the test's own feature.
 * FeatureSlots::List builds the three wrappers; the server then talks to these, and each call is
 * forwarded to the inner feature if there is one. A wrapper's declaration is fixed in its
 * constructor, before the server sees it.
 */
#include "feature_slots.hpp"

#include "gptcollaboration/websocket_declaration.hpp"
#include "smartviewer/websocket_declaration.hpp"
#include "webmeeting/websocket_declaration.hpp"

namespace testsupport {
namespace {

using integratedServer::SessionPtr;
using integratedServer::WebSocketService;

// Serves the callbacks and routes of `inner` (nothing, without one) under a
// slot's declaration, with the authentication deadline that `inner`
// declares (none for a stand-in that declares nothing).
class SlotFeature : public integratedServer::Feature {
 public:
  SlotFeature(WebSocketService service, std::shared_ptr<integratedServer::Feature> inner)
      : service_(std::move(service)), inner_(std::move(inner)) {
    // An empty slot keeps the passed declaration whole, its own deadline fields included.
    // Otherwise only the deadline and its message are replaced, read once here, so a later change
    // in what the inner feature declares goes unnoticed.
    if (!inner_) return;
    WebSocketService declared = inner_->WebSocket();
    service_.authDeadline = declared.authDeadline;
    service_.authTimeoutMessage = std::move(declared.authTimeoutMessage);
  }

  WebSocketService WebSocket() const override { return service_; }
  std::vector<integratedServer::HttpRoute> HttpRoutes() override {
    return inner_ ? inner_->HttpRoutes() : std::vector<integratedServer::HttpRoute>{};
  }
  void OnConnect(const SessionPtr& session) override {
    if (inner_) inner_->OnConnect(session);
  }
  boost::asio::awaitable<void> OnMessage(const SessionPtr& session, std::string message) override {
    if (inner_) co_await inner_->OnMessage(session, std::move(message));
  }
  // The string is passed on by reference, so a change the inner feature makes to it reaches the
  // caller. An empty slot returns false.
  bool OnMessageNow(const SessionPtr& session, std::string& message) override {
    return inner_ && inner_->OnMessageNow(session, message);
  }
  boost::asio::awaitable<void> OnDisconnect(const SessionPtr& session) override {
    if (inner_) co_await inner_->OnDisconnect(session);
  }
  boost::asio::awaitable<void> OnStop(std::chrono::steady_clock::time_point deadline) override {
    if (inner_) co_await inner_->OnStop(deadline);
  }

 private:
  WebSocketService service_;
  std::shared_ptr<integratedServer::Feature> inner_;
};

}  // namespace

integratedServer::FeatureList FeatureSlots::List() const {
  // Each call makes new wrappers around the same inner features. The wrappers share ownership, so
  // a list may outlive the FeatureSlots it came from.
  return {
      std::make_shared<SlotFeature>(webmeeting::WebSocketDeclaration(), webMeeting),
      std::make_shared<SlotFeature>(gptcollaboration::WebSocketDeclaration(), gptCollaboration),
      std::make_shared<SlotFeature>(smartviewer::WebSocketDeclaration(), smartViewer),
  };
}

}  // namespace testsupport
