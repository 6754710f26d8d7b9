// What the platform implementations of the service layer share.
#pragma once

#include <string>
#include <string_view>

namespace service {

// True for a service name of letters, digits, "-", "_" and "." only.
bool ValidServiceName(std::string_view name);

// Trimmed, with line breaks inside as spaces.
std::string OneLine(std::string_view s);

}  // namespace service
