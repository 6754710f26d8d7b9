// The diagnostic dump: a text picture of the whole web meeting registry,
// written to the debug log.
#pragma once

#include <source_location>
#include <string>

#include "integratedServer/session.hpp"
#include "webmeeting/dataset.hpp"

namespace webmeeting {

// The dump text; the caller holds at least the read lock.
std::string DumpText(const Dataset& dataset);

// Takes the read lock, builds the dump and writes it to the "debug" logger
// naming `where` (the dispatcher's call). The session is not used.
void LoggingData(const Dataset& dataset, const integratedServer::Session& session,
                 std::source_location where = std::source_location::current());

}  // namespace webmeeting
