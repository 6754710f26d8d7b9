// The one place where the entry point reaches the integrated server.
#include "gptcollaboration/feature.hpp"
#include "integratedServer/integrated_server.hpp"
#include "program.hpp"
#include "smartviewer/feature.hpp"
#include "webmeeting/feature.hpp"

namespace tidewire {

common::Status RunIntegratedServer(const execution::InitResult&) {
  integratedServer::Features features;
  features.webMeeting = std::make_shared<webmeeting::Feature>();
  features.smartViewer = std::make_shared<smartviewer::Feature>();
  features.gptCollaboration = std::make_shared<gptcollaboration::Feature>();
  auto server = integratedServer::IntegratedServer::New(std::move(features));
  return server->Run();
}

}  // namespace tidewire
