// The service manager's readiness protocol (sd_notify): one datagram of
// "KEY=VALUE" lines to the unix socket named by NOTIFY_SOCKET.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace service {

// Sends `state` (e.g. "READY=1") to the socket. A path that starts with "@"
// names a socket in the abstract namespace.
common::Status Notify(const std::string& socketPath, std::string_view state);

}  // namespace service
