// The entry point of tidewire: service commands, or running the program
// under the service manager or in the console.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "service/service.hpp"

namespace tidewire {

inline constexpr std::string_view kServiceName = "vcorws";
inline constexpr std::string_view kDisplayName = "Vellicor real time server";
inline constexpr std::string_view kDescription =
    "Real-time server used in some functions of Vellicor";

// True when the suffix consists only of A-Z, a-z, 0-9, "-", "_" and "."
// (the empty suffix passes).
bool ValidSuffix(std::string_view suffix);

// Handles the command line (the arguments after the program name) and
// returns the exit status. "install" and "uninstall" take an optional
// suffix of the service name; "start", "stop", "restart", "install" and
// "uninstall" control the service and return; anything else runs `program`
// until the console interrupt (SIGINT/SIGTERM; on Windows Ctrl+C, Ctrl+Break
// or closing the console) or the stop control (service manager).
// Messages go to `err`, each line after "yyyy/mm/dd hh:mm:ss ".
// `config` is the service layer's configuration or the failure to build it.
int Main(const std::vector<std::string>& args, service::Program& program,
         const common::Result<service::Config>& config, std::ostream& err);

}  // namespace tidewire
