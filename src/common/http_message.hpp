// HTTP requests and responses as the router and the features see them,
// whichever protocol (HTTP/1.1 or HTTP/2) carried them.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the field, or nullopt when absent.
  std::optional<std::string_view> Find(std::string_view name) const;
  // The first value, or the empty text.
  std::string_view Get(std::string_view name) const { return Find(name).value_or(""); }
  std::vector<std::string_view> All(std::string_view name) const;
  void Add(std::string name, std::string value) {
    fields_.push_back({std::move(name), std::move(value)});
  }
  // Replaces every field of the name by one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The TCP peer as "ip:port" ("[::1]:5000" for IPv6), as log lines show it.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

struct Request {
  std::string method;   // "GET"
  std::string path;     // "/api", without the query
  std::string query;    // raw query without "?", empty when none
  std::string version;  // "HTTP/1.1" or "HTTP/2.0"
  Headers headers;
  std::string body;
  boost::asio::ip::tcp::endpoint remote;  // the TCP peer
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// A plain-text answer: status, "Content-Type: text/plain; charset=utf-8".
Response TextResponse(int status, std::string body);
// A JSON answer: status, "Content-Type: application/json; charset=utf-8".
Response JsonResponse(int status, std::string body);

// The standard reason phrase of a status code ("Not Found").
std::string_view StatusText(int status);

}  // namespace common::http
