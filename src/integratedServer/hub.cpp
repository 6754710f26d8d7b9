#include "integratedServer/hub.hpp"

#include "integratedServer/access_log.hpp"
#include "logger/logger.hpp"

namespace integratedServer {

void Hub::Connect(const SessionPtr& session) {
  live_.fetch_add(1, std::memory_order_relaxed);
  const auto& request = session->Request();
  auto agent = request.headers.Find("User-Agent");
  logger::Printf("ws", "Connected. RemoteAddr: [{}], UserAgent: [{}]",
                 FormatEndpoint(request.remote), agent ? std::string(*agent) : "unknown");
  if (Feature* feature = choice_.Choose(request))
    feature->OnConnect(session);
  else
    session->Close();
}

boost::asio::awaitable<void> Hub::Message(const SessionPtr& session, std::string message) {
  if (Feature* feature = choice_.Choose(session->Request()))
    co_await feature->OnMessage(session, std::move(message));
}

bool Hub::MessageNow(const SessionPtr& session, std::string& message) {
  Feature* feature = choice_.Choose(session->Request());
  return feature && feature->OnMessageNow(session, message);
}

boost::asio::awaitable<void> Hub::Disconnect(const SessionPtr& session) {
  live_.fetch_sub(1, std::memory_order_relaxed);
  logger::Printf("ws", "Disconnected. RemoteAddr: [{}]", FormatEndpoint(session->Request().remote));
  if (Feature* feature = choice_.Choose(session->Request()))
    co_await feature->OnDisconnect(session);
}

}  // namespace integratedServer
