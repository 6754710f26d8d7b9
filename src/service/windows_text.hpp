// Windows: text between the service layer (UTF-8) and the API (UTF-16),
// and the system's texts for its error codes.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "common/platform_windows.hpp"
#include "common/result.hpp"

namespace service {

using common::platform::Narrow;
using common::platform::Wide;

// The system's message for a Win32 error code (FormatMessage), on one line
// and without trailing white space; "system error N" when there is none.
std::string SystemText(unsigned long code);

// An error with the system's message for `code` as its text, after
// `prefix` when one is given.
common::Error SystemError(unsigned long code, std::string_view prefix = {});

// SystemError for GetLastError().
common::Error LastError(std::string_view prefix = {});

}  // namespace service
