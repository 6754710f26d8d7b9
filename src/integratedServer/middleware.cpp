/*
 * Wraps handlers in further handlers, so that logging, fault handling and address checks stay out
 * of the routes. Each wrapper is a coroutine that awaits the next handler and may act before it,
 * after it or in its place. The wrappers read their captures while suspended, so the stored
 * function objects must outlive the requests they serve.
 */
#include "integratedServer/middleware.hpp"

#include <chrono>
#include <exception>

#include "common/helpers.hpp"
#include "integratedServer/access_log.hpp"
#include "integratedServer/fault.hpp"
#include "logger/logger.hpp"

namespace integratedServer {

Router::Middleware AccessLogMiddleware(std::set<std::string, std::less<>> unlogged) {
  return [unlogged = std::move(unlogged)](
             common::http::Request& request,
             const Handler& next) -> boost::asio::awaitable<common::http::Response> {
    if (unlogged.contains(request.path)) co_return co_await next(request);
    auto start = std::chrono::steady_clock::now();
    common::http::Response response = co_await next(request);
    // Reached only when next returns; an exception passing through would leave no record, which is
    // why the recovery step sits inside this one.
    WriteAccessLog(request, response.status, std::chrono::steady_clock::now() - start);
    co_return response;
  };
}

Router::Middleware RecoveryMiddleware() {
  return [](common::http::Request& request,
            const Handler& next) -> boost::asio::awaitable<common::http::Response> {
    try {
      // The await has to stand inside the try: returning the inner awaitable unawaited would let
      // its exceptions surface outside.
      co_return co_await next(request);
    } catch (const std::exception& e) {
      ReportFault(request.method + " " + request.path, e.what());
    } catch (...) {
      ReportFault(request.method + " " + request.path, "unknown fault");
    }
    co_return common::http::Response{500, {}, {}};
  };
}

// The router runs the step added first as the outermost, so a throwing handler has become a 500 by
// the time the log reads the status.
void SetMiddleware(Router& router, std::set<std::string, std::less<>> unlogged) {
  router.Use(AccessLogMiddleware(std::move(unlogged)));
  router.Use(RecoveryMiddleware());
}

Handler AllowListed(std::shared_ptr<const AllowList> allowList, Handler handler) {
  return [allowList = std::move(allowList), handler = std::move(handler)](
             common::http::Request& request) -> boost::asio::awaitable<common::http::Response> {
    // The check comes before the handler is called, so a refused request causes none of its
    // effects.
    if (!allowList->Admits(request.remote.address()))
      co_return common::http::TextResponse(403, "403 Forbidden");
    co_return co_await handler(request);
  };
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
