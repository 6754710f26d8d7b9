// What `tidewire check` says about the port: nodePort or PortRange as
// start-up reads them, and whether the port start-up would take is free.
// A port is tried by binding it and releasing it at once, on the address
// the server listens on; nothing is served.
#pragma once

#include <string>

#include "common/check_report.hpp"
#include "config/config.hpp"

namespace check {

using common::check::Finding;
using common::check::Level;
using common::check::Report;

// `listenAddress` as the server's (empty: every local address).
void CheckPort(const config::Config& settings, const std::string& listenAddress, Report& report);

}  // namespace check
