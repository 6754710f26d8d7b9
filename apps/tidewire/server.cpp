// The one place where the entry point reaches the integrated server: the
// list of tidewire's features. A session goes to the first feature whose
// protocol it offers, so web meeting ("echo-protocol") comes before GPT
// collaboration; the smart viewer takes every other session.
#include "execution/serve.hpp"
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
  auto server = integratedServer::IntegratedServer::New(Features());
  return execution::Serve(*server);
}

}  // namespace tidewire
