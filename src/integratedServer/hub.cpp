#include "integratedServer/hub.hpp"

namespace integratedServer {

void Hub::Connect(const SessionPtr& session) {
  if (onConnect_) onConnect_(session);
}

boost::asio::awaitable<void> Hub::Message(const SessionPtr& session, std::string message) {
  if (onMessage_) co_await onMessage_(session, std::move(message));
}

boost::asio::awaitable<void> Hub::Disconnect(const SessionPtr& session) {
  if (onDisconnect_) co_await onDisconnect_(session);
}

void Hub::Register(const SessionPtr& session) {
  std::lock_guard lock(mutex_);
  sessions_.insert(session);
}

void Hub::Unregister(const SessionPtr& session) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session);
}

std::size_t Hub::SessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace integratedServer
