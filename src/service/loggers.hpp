// The service loggers: the console's, and the service manager's of each
// platform (only the build's own platform defines its function).
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "common/result.hpp"
#include "service/service.hpp"

namespace service {

// "E: hh:mm:ss text" lines (local time) on the stream.
std::shared_ptr<Logger> NewConsoleLogger(std::ostream& out);

// Linux: error records to syslog (facility daemon) under the identifier
// `name`.
std::shared_ptr<Logger> NewSyslogLogger(const std::string& name);

// Windows: error events (identifier 3) in the Application event log with
// `name` as their source. Fails when the source can't be opened.
common::Result<std::shared_ptr<Logger>> NewEventLogLogger(const std::string& name);

}  // namespace service
