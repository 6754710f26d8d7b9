#include "integratedServer/middleware.hpp"

#include <chrono>
#include <exception>

#include "common/helpers.hpp"
#include "integratedServer/access_log.hpp"
#include "integratedServer/fault.hpp"
#include "logger/logger.hpp"

namespace integratedServer {

Router::Middleware AccessLogMiddleware() {
  return [](common::http::Request& request,
            const Handler& next) -> boost::asio::awaitable<common::http::Response> {
    if (request.path == "/svwr" || request.path == "/signaling") co_return co_await next(request);
    auto start = std::chrono::steady_clock::now();
    common::http::Response response = co_await next(request);
    WriteAccessLog(request, response.status, std::chrono::steady_clock::now() - start);
    co_return response;
  };
}

Router::Middleware RecoveryMiddleware() {
  return [](common::http::Request& request,
            const Handler& next) -> boost::asio::awaitable<common::http::Response> {
    try {
      co_return co_await next(request);
    } catch (const std::exception& e) {
      ReportFault(request.method + " " + request.path, e.what());
    } catch (...) {
      ReportFault(request.method + " " + request.path, "unknown fault");
    }
    co_return common::http::Response{500, {}, {}};
  };
}

void SetMiddleware(Router& router) {
  router.Use(AccessLogMiddleware());
  router.Use(RecoveryMiddleware());
}

boost::asio::awaitable<common::http::Response> UnexpectedRoute(common::http::Request& request) {
  auto body = common::ReadBodyForString(request);
  if (!body) {
    logger::Printf("info",
                   "Unexpected route access. method: [{}] url: [{}] body: [(cannot be analyzed)]",
                   request.method, request.path);
  } else {
    logger::Printf("info", "Unexpected route access. method: [{}] url: [{}] body: [{}]",
                   request.method, request.path, *body);
  }
  co_return common::http::TextResponse(404, "404 NotFound");
}

}  // namespace integratedServer
