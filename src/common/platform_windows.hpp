// Windows only: text between the program (UTF-8) and the wide-character
// Win32 calls (UTF-16).
#pragma once

#include <string>
#include <string_view>

namespace common::platform {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace common::platform
