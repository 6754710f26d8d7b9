// The product's web meeting webhook (vcmeethook): authentication requests
// and the "connection.destroyed" event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "httpClient/http_client.hpp"

namespace webmeeting {

// Sends one request to the product's web server (the CGI client in the
// server; tests may pass another).
using Transport = httpClient::Transport;

// POSTs the object as JSON (keys sorted) to `url` (nodeWebhookURL) with
// "Content-Type: application/json". A transport error is returned as is;
// status 200 gives the parsed answer object; another status gives "status
// code: %d".
boost::asio::awaitable<common::Result<common::json::Object>> AccessToWebhook(
    const Transport& transport, const std::string& url, const common::json::Object& request);

}  // namespace webmeeting
