// A feature for tests: records its calls, echoes messages ("echo:" + text)
// and runs optional hooks.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "integratedServer/feature.hpp"

namespace testsupport {

class RecordingFeature : public integratedServer::Feature {
 public:
  explicit RecordingFeature(std::string name) : name_(std::move(name)) {}

  void OnConnect(const integratedServer::SessionPtr& session) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(name_ + " connect");
      sessions_.push_back(session);
    }
    if (onConnect) onConnect(session);
  }

  boost::asio::awaitable<void> OnMessage(const integratedServer::SessionPtr& session,
                                         std::string message) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(name_ + " message " + std::to_string(message.size()));
      lastMessage_ = message;
    }
    if (onMessage) {
      co_await onMessage(session, message);
    } else {
      session->Write("echo:" + message.substr(0, 64));
    }
  }

  bool OnMessageNow(const integratedServer::SessionPtr& session, std::string& message) override {
    return onMessageNow && onMessageNow(session, message);
  }

  boost::asio::awaitable<void> OnDisconnect(const integratedServer::SessionPtr& session) override {
    integratedServer::WriteResult late = session->Write(std::string("late"));
    std::lock_guard lock(mutex_);
    events_.push_back(name_ + " disconnect");
    std::erase(sessions_, session);  // no session outlives the server
    writeAfterEnd_ = late == integratedServer::WriteResult::kRefused ? "session is closed" : "ok";
    co_return;
  }

  // Records the stop with the deadline it was given, and how many sessions
  // had disconnected by then.
  boost::asio::awaitable<void> OnStop(std::chrono::steady_clock::time_point deadline) override {
    std::lock_guard lock(mutex_);
    events_.push_back(name_ + " stop");
    stopDeadline_ = deadline;
    stopCalledAt_ = std::chrono::steady_clock::now();
    disconnectsAtStop_ = 0;
    for (const auto& e : events_) disconnectsAtStop_ += e == name_ + " disconnect";
    co_return;
  }

  // Never chosen by itself: tests put it into a slot (FeatureSlots), which
  // gives it the slot's declaration.
  integratedServer::WebSocketService WebSocket() const override { return {}; }

  // The routes `setUpRoutes` adds to a router, one route per method.
  std::vector<integratedServer::HttpRoute> HttpRoutes() override {
    integratedServer::Router router;
    if (setUpRoutes) setUpRoutes(router);
    std::vector<integratedServer::HttpRoute> routes;
    for (const auto& route : router.Routes())
      routes.push_back({.methods = {route.method},
                        .path = route.path,
                        .handler = route.handler,
                        .allowListed = allowListed});
    return routes;
  }

  int Count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e == name_ + " " + event;
    return n;
  }
  std::string WriteAfterEnd() const {
    std::lock_guard lock(mutex_);
    return writeAfterEnd_;
  }
  struct StopSeen {
    std::chrono::steady_clock::time_point deadline, calledAt;
    int disconnects = 0;  // before the stop
  };
  StopSeen Stop() const {
    std::lock_guard lock(mutex_);
    return {stopDeadline_, stopCalledAt_, disconnectsAtStop_};
  }
  std::string LastMessage() const {
    std::lock_guard lock(mutex_);
    return lastMessage_;
  }
  integratedServer::SessionPtr Session(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return i < sessions_.size() ? sessions_[i] : nullptr;
  }

  std::function<void(const integratedServer::SessionPtr&)> onConnect;
  std::function<boost::asio::awaitable<void>(const integratedServer::SessionPtr&, std::string)>
      onMessage;
  // Messages handled at once (true), without OnMessage's coroutine.
  std::function<bool(const integratedServer::SessionPtr&, std::string&)> onMessageNow;
  std::function<void(integratedServer::Router&)> setUpRoutes;
  // Whether the routes of `setUpRoutes` are behind the allow-list.
  bool allowListed = false;

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<integratedServer::SessionPtr> sessions_;
  std::string writeAfterEnd_, lastMessage_;
  std::chrono::steady_clock::time_point stopDeadline_{}, stopCalledAt_{};
  int disconnectsAtStop_ = 0;
};

}  // namespace testsupport
