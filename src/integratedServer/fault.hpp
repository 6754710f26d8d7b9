// Reporting a fault caught inside a handler: description and call stack to
// standard error.
#pragma once

#include <string_view>

namespace integratedServer {

void ReportFault(std::string_view where, std::string_view what);

}  // namespace integratedServer
