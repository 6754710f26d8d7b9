// The HTTP router: routes by method and path, each handler a coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "common/http_message.hpp"

namespace integratedServer {

using Handler =
    std::function<boost::asio::awaitable<common::http::Response>(common::http::Request&)>;

class Router {
 public:
  // Adds a route. Routes are matched exactly by method and path; adding the
  // same method and path again replaces the handler.
  void Handle(std::string method, std::string path, Handler handler);
  // The answer for requests that match no route.
  void NoRoute(Handler handler);

  // Answers one request: a route, the trailing-slash redirect (301 for GET,
  // 307 otherwise) or the no-route answer. Middleware wraps routes and the
  // no-route answer, not redirects.
  boost::asio::awaitable<common::http::Response> Serve(common::http::Request& request);

  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  const std::vector<Route>& Routes() const { return routes_; }

  // Middleware: called with the request and the next step.
  using Middleware = std::function<boost::asio::awaitable<common::http::Response>(
      common::http::Request&, const Handler& next)>;
  void Use(Middleware middleware);

 private:
  boost::asio::awaitable<common::http::Response> RunChain(std::size_t index,
                                                          common::http::Request& request,
                                                          const Handler& last);

  std::vector<Route> routes_;
  Handler noRoute_;
  std::vector<Middleware> middleware_;
};

}  // namespace integratedServer
