// The client for the product's smart viewer CGI (vcviewer): one GET per
// question, through the server's CGI client (Basic or NTLMv2 credentials).
//
//   GET <svwrCGIURL>?<token>=1&cmd=svwrlogindetail      Cookie: vczSid=<session id>
//
// The query holds "cmd", the client's token as a parameter name with the
// value "1" and the command's parameters, keys in ascending order, form
// encoded; the session id goes in the cookie, query-escaped. The token
// parameter is added, never set: a token that names another parameter
// ("cmd", "module", ...) becomes that parameter's second value, after the
// one the CGI reads. The answer must be 200 with a JSON object whose
// "status" is "ok".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/query.hpp"
#include "common/result.hpp"
#include "httpClient/http_client.hpp"

namespace smartviewer {

// Sends one request to the product's web server (the CGI client in the
// server; benchmarks may pass another).
using Transport = httpClient::Transport;

// The command's query parameters.
using Params = common::QueryValues;

inline constexpr std::string_view kCmdLoginDetail = "svwrlogindetail";
inline constexpr std::string_view kCmdMeetingDetail = "svwrmeetingdetail";
inline constexpr std::string_view kCmdParticipantsList = "svwrmeetingparticipantslist";

// The request for a command to the CGI at `cgiURL` (svwrCGIURL): `params`
// (may be null) is extended in place: "cmd" set to the command, then the
// value "1" added under the token. Fails when the URL cannot be parsed.
common::Result<httpClient::Request> CreateRequest(const std::string& cgiURL,
                                                  std::string_view method, std::string_view cmd,
                                                  const std::string& sessionID,
                                                  const std::string& token, Params* params);

// Sends the request and reads the answer object ("status" must be "ok";
// otherwise the whole body is the error text).
boost::asio::awaitable<common::Result<common::json::Object>> Request(const Transport& transport,
                                                                     httpClient::Request request);

// Asks the CGI; a failure is logged to "error" naming the command and its
// parameters (never the session id, the token or the token parameter).
boost::asio::awaitable<common::Result<common::json::Object>> GetFromCGI(
    const Transport& transport, std::string cgiURL, std::string_view cmd,
    const std::string& sessionID, const std::string& token, Params params = {});

}  // namespace smartviewer
