// The one place where the entry point reaches the integrated server: the
// list of tidewire's features. A session goes to the first feature whose
// protocol it offers, so web meeting ("echo-protocol") comes before GPT
// collaboration; the smart viewer takes every other session.
#include "config/config.hpp"
#include "execution/serve.hpp"
#include "execution/settings.hpp"
#include "gptcollaboration/feature.hpp"
#include "integratedServer/integrated_server.hpp"
#include "program.hpp"
#include "smartviewer/feature.hpp"
#include "webmeeting/feature.hpp"

namespace tidewire {

integratedServer::FeatureList Features() {
  return {std::make_shared<webmeeting::Feature>(), std::make_shared<gptcollaboration::Feature>(),
          std::make_shared<smartviewer::Feature>()};
}

common::Status RunIntegratedServer(const execution::InitResult&) {
  const config::Config& settings = config::Store();
  auto features = Features();
  auto server = integratedServer::IntegratedServer::New(
      std::move(features), execution::ServerOptionsFromConfig(settings));
  return execution::Serve(*server, execution::PortWriteBackFromConfig(settings));
}

}  // namespace tidewire
