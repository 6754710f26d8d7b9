/*
 * Looks up and edits header fields without regard to the case of their names, builds simple
 * responses, and formats endpoints and status codes as text.
 */
#include "common/http_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>

#include "common/text.hpp"

namespace common::http {

// The view points into the stored field, so it holds only until the headers change or go away; the
// same goes for All.
std::optional<std::string_view> Headers::Find(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualsIgnoreCase(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::All(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualsIgnoreCase(f.name, name)) out.emplace_back(f.value);
  return out;
}

void Headers::Set(std::string name, std::string value) {
  // Removes by name before name is moved into Add. The new field goes to the end, whatever place
  // the old ones had.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.name, name); });
}

Response TextResponse(int status, std::string body) {
  Response r{status, {}, std::move(body)};
  r.headers.Add("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Response JsonResponse(int status, std::string body) {
  Response r{status, {}, std::move(body)};
  r.headers.Add("Content-Type", "application/json; charset=utf-8");
  return r;
}

std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  // Brackets keep the address's own colons apart from the port's.
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string_view StatusText(int status) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return {s.data(), s.size()};
}

}  // namespace common::http
