// The two service loggers.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "service/service.hpp"

namespace service {

// "E: hh:mm:ss text" lines (local time) on the stream.
std::shared_ptr<Logger> NewConsoleLogger(std::ostream& out);

// Error records to syslog (facility daemon) under the identifier `name`.
std::shared_ptr<Logger> NewSyslogLogger(const std::string& name);

}  // namespace service
