// The request model that HTTP/1.1 and HTTP/2 share: how a request target
// becomes the path the router sees (percent-decoded, without its query) and
// the headers every answer carries, so that routes, answers and the
// unexpected-route log don't depend on the protocol.
#pragma once

#include <string>
#include <string_view>

#include "common/http_message.hpp"

namespace integratedServer {

// Sets the request's path (decoded) and raw query from a request target in
// origin form ("/a%20b?x=1") or absolute form ("https://host/a?x=1"); false
// when the path has a malformed escape ("%", "%4", "%zz").
bool SetTarget(std::string_view target, common::http::Request& out);

// The current time as an HTTP date ("Tue, 15 Dec 2026 21:50:32 GMT").
std::string HttpDate();

// Adds what every answer carries unless its handler set it: "Date", and
// "Content-Type" "text/plain; charset=utf-8" for a body.
void CompleteResponseHeaders(common::http::Response& response);

}  // namespace integratedServer
