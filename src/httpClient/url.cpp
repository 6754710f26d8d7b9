/*
 * Turns URL text and "//host:port" references into Url values, or into an error that quotes the
 * whole input. ParseUrl cuts off the scheme, ends the authority at the first "/", "?" or "#" and
 * keeps what follows as the request target, while ParseAuthority takes an authority alone. Both
 * pass the authority to ParseHostPort, which fills the caller's Url as it goes; on failure the
 * caller returns the error and drops the half-filled Url.
 */
#include "httpClient/url.hpp"

#include <fmt/format.h>

#include <cctype>

#include "common/text.hpp"

namespace httpClient {
namespace {

common::Error ParseError(std::string_view url, std::string_view reason) {
  return common::Error(fmt::format("parse \"{}\": {}", url, reason));
}

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Splits "host[:port]" into the URL; `defaultPort` 0 requires a port.
common::Status ParseHostPort(std::string_view whole, std::string_view authority,
                             std::uint16_t defaultPort, Url& out) {
  // Tested first: "u:p@h" would otherwise be split at its colon and reported as a bad port.
  if (authority.find('@') != std::string_view::npos)
    return ParseError(whole, "user information is not accepted");
  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return ParseError(whole, "missing ']' in host");
    // "[::1]:8080" gives host "::1" and rest ":8080".
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    out.bracketed = true;
    for (char c : host)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
        return ParseError(whole, fmt::format("invalid character \"{}\" in host name", c));
    if (!rest.empty() && rest.front() != ':')
      return ParseError(whole, fmt::format("invalid port \"{}\" after host", rest));
  } else {
    // Without a colon, npos makes the host the whole authority. An unbracketed "::1" splits into
    // ":" and ":1", and HostChar then rejects the colon left in the host.
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    for (char c : host)
      if (!HostChar(c))
        return ParseError(whole, fmt::format("invalid character \"{}\" in host name", c));
  }
  if (host.empty()) return ParseError(whole, "missing host");
  out.host = std::string(host);
  // "host:" counts as having no port, just like "host".
  if (rest.empty() || rest == ":") {
    if (defaultPort == 0) return ParseError(whole, "missing port");
    out.port = defaultPort;
    return common::Ok();
  }
  std::string_view digits = rest.substr(1);
  unsigned long value = 0;
  for (char c : digits) {
    // The five-digit limit keeps value at 99999 or less, so the sum below can't overflow before
    // the range check.
    if (c < '0' || c > '9' || digits.size() > 5)
      return ParseError(whole, fmt::format("invalid port \"{}\" after host", rest));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535)
    return ParseError(whole, fmt::format("invalid port \"{}\" after host", rest));
  out.port = static_cast<std::uint16_t>(value);
  return common::Ok();
}

}  // namespace

std::string Url::HostHeader() const {
  // Puts back the brackets that parsing removed: host "::1" with port 8080 becomes "[::1]:8080".
  std::string h = bracketed ? "[" + host + "]" : host;
  bool defaultPort = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  if (!defaultPort) h += ":" + std::to_string(port);
  return h;
}

common::Result<Url> ParseUrl(std::string_view url) {
  Url out;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return ParseError(url, "missing scheme");
  out.scheme = common::ToLowerAscii(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https")
    return ParseError(url, fmt::format("unsupported protocol scheme \"{}\"", out.scheme));
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto s = ParseHostPort(url, authority, out.scheme == "https" ? 443 : 80, out); !s)
    return s.error();
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The fragment is cut before the character check, so its contents can't cause an error.
  if (size_t hash = target.find('#'); hash != std::string_view::npos)
    target = target.substr(0, hash);
  // A space or control character would break up the request line. The cast keeps bytes from 0x80
  // up out of the first test where char is signed.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return ParseError(url, "invalid control character in URL");
  out.target = std::string(target);
  if (out.target.empty() || out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

common::Result<Url> ParseAuthority(std::string_view reference) {
  if (reference.substr(0, 2) != "//") return ParseError(reference, "missing \"//\"");
  std::string_view authority = reference.substr(2);
  if (authority.find_first_of("/?#") != std::string_view::npos)
    return ParseError(reference, "unexpected path after host and port");
  Url out;
  out.scheme = "http";
  // Default port 0 makes the port mandatory: "//proxy" and "//proxy:" both fail with "missing
  // port".
  if (auto s = ParseHostPort(reference, authority, 0, out); !s) return s.error();
  return out;
}

}  // namespace httpClient
