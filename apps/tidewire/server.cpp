// The one place where the entry point reaches the integrated server.
#include "integratedServer/integrated_server.hpp"
#include "program.hpp"
#include "smartviewer/feature.hpp"
#include "webmeeting/feature.hpp"

namespace tidewire {

common::Status RunIntegratedServer(const execution::InitResult&) {
  // The GPT collaboration slot is served by the integrated server's logging
  // stand-in until that feature is built.
  integratedServer::Features features = integratedServer::LoggingFeatures();
  features.webMeeting = std::make_shared<webmeeting::Feature>();
  features.smartViewer = std::make_shared<smartviewer::Feature>();
  auto server = integratedServer::IntegratedServer::New(std::move(features));
  return server->Run();
}

}  // namespace tidewire
