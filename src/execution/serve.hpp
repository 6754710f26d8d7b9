// The start-up steps around serving, after Init: the outbound clients are
// created on the server's executor, then the server runs on the ports of
// its options, and each port tried is written back into rserver.conf when
// both PortRange and rserverURL are set.
//
//   auto server = integratedServer::IntegratedServer::New(
//       features, execution::ServerOptionsFromConfig(config::Store()));
//   common::Status failure = execution::Serve(
//       *server, execution::PortWriteBackFromConfig(config::Store()));  // blocks while serving
#pragma once

#include "common/result.hpp"
#include "execution/settings.hpp"
#include "integratedServer/integrated_server.hpp"

namespace execution {

// Fails before serving with "failed in chatGPT-related setup, ..." when the
// ChatGPT client's settings are invalid, and with "configuration file
// update error during automatic port assignment.\nerror: ..." when the file
// can't be rewritten; otherwise returns what ended serving.
common::Status Serve(integratedServer::IntegratedServer& server, const PortWriteBack& writeBack);

}  // namespace execution
