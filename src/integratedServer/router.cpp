/*
 * Finds the handler for a request by exact method and path and runs it inside the middleware
 * chain. Serve tries the route first, then a redirect for a trailing slash, then the no-route
 * handler. Routes and middleware are read without a lock and by reference while coroutines are
 * suspended, so they must be registered before serving starts.
 */
#include "integratedServer/router.hpp"

namespace integratedServer {

// Registering the same method and path again replaces the handler, so a pair occurs once in
// routes_.
void Router::Handle(std::string method, std::string path, Handler handler) {
  for (auto& route : routes_) {
    if (route.method == method && route.path == path) {
      route.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

void Router::NoRoute(Handler handler) {
  noRoute_ = std::move(handler);
}

void Router::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
}

namespace {

// The pointer leads into the vector, so adding a route can invalidate it.
const Router::Route* Find(const std::vector<Router::Route>& routes, std::string_view method,
                          std::string_view path) {
  for (const auto& route : routes)
    if (route.method == method && route.path == path) return &route;
  return nullptr;
}

boost::asio::awaitable<common::http::Response> DefaultNoRoute(common::http::Request&) {
  co_return common::http::TextResponse(404, "404 page not found");
}

}  // namespace

// Calls itself with the next index until the middleware is used up, then runs last. A middleware
// that doesn't call next ends the chain with its own answer.
boost::asio::awaitable<common::http::Response> Router::RunChain(std::size_t index,
                                                                common::http::Request& request,
                                                                const Handler& last) {
  if (index == middleware_.size()) co_return co_await last(request);
  // Lives in this coroutine's frame and refers to last, so a middleware must not keep it beyond
  // its own return.
  Handler next = [this, index, &last](common::http::Request& r) {
    return RunChain(index + 1, r, last);
  };
  co_return co_await middleware_[index](request, next);
}

boost::asio::awaitable<common::http::Response> Router::Serve(common::http::Request& request) {
  if (const Route* route = Find(routes_, request.method, request.path))
    co_return co_await RunChain(0, request, route->handler);

  // A registered path of the same method that differs only by a trailing
  // "/": redirect there, outside the middleware.
  const std::string& path = request.path;
  // Leaves "/" alone, which would otherwise turn into an empty path.
  if (path.size() > 1) {
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    if (Find(routes_, request.method, other)) {
      // A 307 makes the client repeat the same method and body, whereas after a 301 it may switch
      // to GET.
      int status = request.method == "GET" ? 301 : 307;
      std::string location = other;
      if (!request.query.empty()) location += "?" + request.query;
      common::http::Response response{status, {}, {}};
      response.headers.Add("Location", location);
      if (request.method == "GET") {
        response.headers.Add("Content-Type", "text/html; charset=utf-8");
        response.body = "<a href=\"" + location + "\">" +
                        std::string(common::http::StatusText(status)) + "</a>.\n\n";
      }
      co_return response;
    }
  }

  // Static, because the chain holds a reference to it across suspensions. Unlike the redirect,
  // this answer passes through the middleware; a path registered only for another method ends here
  // too.
  static const Handler kDefaultNoRoute = DefaultNoRoute;
  co_return co_await RunChain(0, request, noRoute_ ? noRoute_ : kDefaultNoRoute);
}

}  // namespace integratedServer
