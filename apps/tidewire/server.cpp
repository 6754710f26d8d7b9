// The one place where the entry point reaches the integrated server.
#include <future>

#include "program.hpp"

namespace tidewire {

common::Status RunIntegratedServer(const execution::InitResult&) {
  // INTEGRATED SERVER: create it (integratedServer::New) and return what its
  // Run returns. Until the integrated server is part of this build, the
  // process serves nothing and waits here for the stop control.
  std::promise<void> never;
  never.get_future().wait();
  return common::Ok();
}

}  // namespace tidewire
