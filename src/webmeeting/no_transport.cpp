/*
 * Supplies a default transport that answers each request with an error, sending nothing.
 */
#include "webmeeting/webhook.hpp"

namespace webmeeting {

Transport DefaultTransport() {
  return [](httpClient::Request) -> boost::asio::awaitable<common::Result<httpClient::Response>> {
    co_return common::Error("the CGI client is not part of this build");
  };
}

}  // namespace webmeeting
