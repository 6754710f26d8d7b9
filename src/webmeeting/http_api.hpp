// The web meeting's HTTP API for the product's CGI modules: GET and POST
// "/api", the operation named by the header "x-vcmeet-target", the body a
// URL-query-escaped JSON object. The route is behind the allow-list.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http_message.hpp"
#include "common/json.hpp"
#include "webmeeting/dataset.hpp"

namespace webmeeting {

// One request to "/api". (The dispatcher of WebSocket messages is the other
// Action, in websocket_api.hpp.)
boost::asio::awaitable<common::http::Response> Action(std::shared_ptr<Dataset> dataset,
                                                      common::http::Request& request);

// The body object, or nullopt when it cannot be read, unescaped or parsed.
std::optional<common::json::Object> GetMessageJSON(const common::http::Request& request);

// "client_id" and "connect_id" of a message, each empty when missing or
// not a text.
std::pair<std::string, std::string> GetConnectionID(const common::json::Object& message);

// A push to "client", "chair", "normal" or "meeting" (read lock inside).
void PushMesage(const Dataset& dataset, const std::string& target,
                const common::json::Object& message);

// A removal of "client" or "meeting" from the registry (write lock inside).
// Sockets stay open and meetings unchanged. (The end of a WebSocket
// connection is the other Disconnect, in websocket_api.hpp.)
void Disconnect(Dataset& dataset, const std::string& target, const common::json::Object& message);

}  // namespace webmeeting
