// The router's two middleware steps and the answer for unexpected routes.
#pragma once

#include "integratedServer/router.hpp"

namespace integratedServer {

// Step 1: one access log record per request, after its handlers, except for
// the paths "/svwr" and "/signaling".
Router::Middleware AccessLogMiddleware();

// Step 2: a handler that throws is answered 500; the description and a call
// stack go to standard error and the server goes on.
Router::Middleware RecoveryMiddleware();

// Installs both steps in order (access log first).
void SetMiddleware(Router& router);

// Logs "Unexpected route access. ..." to "info" and answers 404 "404 NotFound".
boost::asio::awaitable<common::http::Response> UnexpectedRoute(common::http::Request& request);

}  // namespace integratedServer
