// The router's two middleware steps and the answer for unexpected routes.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "integratedServer/allow_list.hpp"
#include "integratedServer/router.hpp"

namespace integratedServer {

// Step 1: one access log record per request, after its handlers, except for
// requests whose path is exactly one of `unlogged`.
Router::Middleware AccessLogMiddleware(std::set<std::string, std::less<>> unlogged);

// Step 2: a handler that throws is answered 500; the description and a call
// stack go to standard error and the server goes on.
Router::Middleware RecoveryMiddleware();

// Installs both steps in order (access log first).
void SetMiddleware(Router& router, std::set<std::string, std::less<>> unlogged);

// A handler served only for TCP peers on `allowList`; anyone else gets 403
// "403 Forbidden".
Handler AllowListed(std::shared_ptr<const AllowList> allowList, Handler handler);

// Logs "Unexpected route access. ..." to "info" and answers 404 "404 NotFound".
boost::asio::awaitable<common::http::Response> UnexpectedRoute(common::http::Request& request);

}  // namespace integratedServer
