// The platform-independent parts of the service layer.
#include "service/shared.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "service/service.hpp"

namespace service {

bool ValidServiceName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Spelled-out ranges don't depend on the locale as isalnum would. A "/" must stay out because
    // the name becomes part of the unit file's path.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string OneLine(std::string_view s) {
  // For " a\nb\n" the result is "a b"; a "\r\n" inside becomes two spaces.
  std::string out(common::Trim(s, " \t\r\n"));
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

common::Status Control(Service& service, std::string_view action) {
  // The words must match exactly, case included.
  if (action == "start") return service.Start();
  if (action == "stop") return service.Stop();
  if (action == "restart") return service.Restart();
  if (action == "install") return service.Install();
  if (action == "uninstall") return service.Uninstall();
  return common::Error(fmt::format("unknown action {}", action));
}

}  // namespace service
