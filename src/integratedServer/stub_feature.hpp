// A feature that only logs its calls, standing in for a feature slot that
// has no implementation yet.
#pragma once

#include <string>

#include "integratedServer/feature.hpp"

namespace integratedServer {

class LoggingFeature : public Feature {
 public:
  explicit LoggingFeature(std::string name) : name_(std::move(name)) {}

  void OnConnect(const SessionPtr& session) override;
  boost::asio::awaitable<void> OnMessage(const SessionPtr& session, std::string message) override;
  boost::asio::awaitable<void> OnDisconnect(const SessionPtr& session) override;

 private:
  std::string name_;
};

}  // namespace integratedServer
