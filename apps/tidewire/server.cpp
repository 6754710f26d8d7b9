// The one place where the entry point reaches the integrated server.
#include "program.hpp"

#ifdef TIDEWIRE_HAVE_INTEGRATED_SERVER
#include "integratedServer/integrated_server.hpp"
#else
#include <future>
#endif

namespace tidewire {

#ifdef TIDEWIRE_HAVE_INTEGRATED_SERVER

common::Status RunIntegratedServer(const execution::InitResult&) {
  // Feature slots left empty are served by the integrated server's logging
  // stand-ins until the features are part of this build.
  integratedServer::Features features;
  auto server = integratedServer::IntegratedServer::New(std::move(features));
  return server->Run();
}

#else

common::Status RunIntegratedServer(const execution::InitResult&) {
  // Without the integrated server in this build the process serves nothing
  // and waits here for the stop control.
  std::promise<void> never;
  never.get_future().wait();
  return common::Ok();
}

#endif

}  // namespace tidewire
