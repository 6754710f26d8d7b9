#include "webmeeting/webhook.hpp"

#include <fmt/format.h>

namespace webmeeting {

boost::asio::awaitable<common::Result<common::json::Object>> AccessToWebhook(
    const Transport& transport, const std::string& url, const common::json::Object& object) {
  httpClient::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.Set("Content-Type", "application/json");
  request.body = common::json::Encode(object);
  // The call is named: a temporary inside a co_await expression may be
  // destroyed twice by g++ 12.
  auto call = transport(std::move(request));
  auto response = co_await std::move(call);
  if (!response) co_return response.error();
  if (response->status != 200)
    co_return common::Error(fmt::format("status code: {}", response->status));
  co_return common::json::DecodeObject(response->body);
}

}  // namespace webmeeting
