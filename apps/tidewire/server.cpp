// The one place where the entry point reaches the integrated server.
#include "integratedServer/integrated_server.hpp"
#include "program.hpp"
#include "webmeeting/feature.hpp"

namespace tidewire {

common::Status RunIntegratedServer(const execution::InitResult&) {
  // The smart viewer and GPT collaboration slots are served by the integrated
  // server's logging stand-ins until those features are built.
  integratedServer::Features features = integratedServer::LoggingFeatures();
  features.webMeeting = std::make_shared<webmeeting::Feature>();
  auto server = integratedServer::IntegratedServer::New(std::move(features));
  return server->Run();
}

}  // namespace tidewire
