/*
 * Turns Win32 error codes into error values with a readable one-line text: LastError hands the
 * calling thread's last error code to SystemError, which puts the caller's prefix before the
 * wording from SystemText.
 */
#include "service/windows_text.hpp"

#include <windows.h>

#include <string>

#include "service/shared.hpp"

namespace service {

std::string SystemText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, hence LocalFree below. Inserts are ignored because no
  // arguments are passed for placeholders such as %1.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = OneLine(Narrow(std::wstring_view(buffer, n)));
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

common::Error SystemError(unsigned long code, std::string_view prefix) {
  std::string text(prefix);
  text += SystemText(code);
  return common::Error(std::move(text),
                       std::error_code(static_cast<int>(code), std::system_category()));
}

common::Error LastError(std::string_view prefix) {
  return SystemError(::GetLastError(), prefix);
}

}  // namespace service
