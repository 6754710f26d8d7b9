// Absolute URLs as the clients use them, and host:port authorities with
// clear parse errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace httpClient {

struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;      // path and query, "/" when empty
  bool bracketed = false;  // host was an IPv6 literal
  // host[:port] as the Host header carries it (port omitted when default).
  std::string HostHeader() const;
};

// Parses "http://host[:port]/path?query" or "https://..."; any other scheme,
// an empty host, a bad port or a character not allowed in a host name is an
// error of the form `parse "<url>": <reason>`.
common::Result<Url> ParseUrl(std::string_view url);

// Parses "//host:port" (a network-path reference, as the proxy setting is
// written); the same error form.
common::Result<Url> ParseAuthority(std::string_view reference);

}  // namespace httpClient
