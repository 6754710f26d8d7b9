#include "integratedServer/ports.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>

#include "config/config.hpp"

namespace integratedServer {
namespace {

std::string_view TrimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, nothing else.
bool ParseInteger(std::string_view text, long long& out) {
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

common::Result<PortRange> GetPortRange(std::string_view nodePort, std::string_view portRange) {
  if (!nodePort.empty()) {
    long long port = 0;
    if (!ParseInteger(nodePort, port))
      return common::Error(
          fmt::format("nodePort [{}] in rserver.conf is not a port number", nodePort));
    return PortRange{port, port};
  }
  if (portRange.empty()) return PortRange{};

  std::size_t comma = portRange.find(',');
  if (comma == std::string_view::npos || portRange.find(',', comma + 1) != std::string_view::npos)
    return common::Error(
        "the port range specification is wrong. PortRange=(start port), (end port)");
  long long a = 0, b = 0;
  if (!ParseInteger(TrimSpace(portRange.substr(0, comma)), a) ||
      !ParseInteger(TrimSpace(portRange.substr(comma + 1)), b))
    return common::Error("the port range specification is wrong. Specify an integer");
  if (a < 1024 || b < 1024)
    return common::Error(
        "the port range specification is wrong. Well-known ports(0-1023) and negative values "
        "cannot be specified");
  PortRange range{std::min(a, b), std::max(a, b)};
  if (range.last - range.first > kMaxPortRangeSpan)
    return common::Error(fmt::format(
        "the port range specification is wrong. Port ranges above {} cannot be specified",
        kMaxPortRangeSpan));
  return range;
}

common::Result<PortRange> GetPortRange() {
  return GetPortRange(config::Get(config::key::kNodePort), config::Get(config::key::kPortRange));
}

std::string URLWithPort(std::string_view rserverURL, long long port) {
  std::size_t colon = rserverURL.rfind(':');
  std::string_view head =
      colon == std::string_view::npos ? rserverURL : rserverURL.substr(0, colon);
  return fmt::format("{}:{}", head, port);
}

bool IsErrorAddressAlreadyInUse(const common::Error& error) {
  return error.code == std::errc::address_in_use ||
         (error.code && error.code.value() == EADDRINUSE &&
          (error.code.category() == std::system_category() ||
           error.code.category() == std::generic_category()));
}

}  // namespace integratedServer
