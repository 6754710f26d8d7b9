// The last start-up step: the server runs on the ports of its options, and
// each port tried is written back into rserver.conf when both PortRange
// and rserverURL are set.
//
//   const config::Config& settings = config::Store();
//   auto options = execution::ServerOptionsFromConfig(settings);
//   auto outbound = execution::OutboundFromConfig(settings, options.tls);  // outbound.hpp
//   options.context = outbound->context;
//   auto server = integratedServer::IntegratedServer::New(features, options);
//   common::Status failure =
//       execution::Serve(*server, execution::PortWriteBackFromConfig(settings));  // blocks
#pragma once

#include "common/result.hpp"
#include "execution/settings.hpp"
#include "integratedServer/integrated_server.hpp"

namespace execution {

// Fails with "configuration file update error during automatic port
// assignment.\nerror: ..." when the file can't be rewritten; otherwise
// returns what ended serving.
common::Status Serve(integratedServer::IntegratedServer& server, const PortWriteBack& writeBack);

}  // namespace execution
