// Reading HTTP/1.1 requests: the parser's limits, the answer to a request
// the parser refused, and the conversion to the router's request. The
// connection (http1_connection.cpp) reads from its socket with these; the
// fuzz target reads from memory with ParseRequest.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>

#include "common/http_message.hpp"

namespace integratedServer {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The largest request head read (request line and header fields).
inline constexpr std::uint32_t kMaxRequestHeadBytes = 1024 * 1024;

// Sets the head and body limits of a fresh parser.
void SetRequestLimits(RequestParser& parser);

// The status refusing a request the parser failed on: 413 for a body over
// the limit, 431 for a head over the limit, 400 for a malformed request;
// 0 when the failure is not the request's (the connection ended).
int RefusalStatus(const boost::system::error_code& ec);

// Whether a request head leaves the length of its body unknown: it has a
// Transfer-Encoding whose last coding is not "chunked". Such a request is
// answered 400 and the connection closed (RFC 9112 6.3), as the bytes after
// its head can't be told apart from the next request.
bool BodyLengthUnknown(const RequestParser& parser);

// Fills `out` from a parsed request; false when its target is malformed.
bool ToRequest(boost::beast::http::request<boost::beast::http::string_body>&& in,
               const boost::asio::ip::tcp::endpoint& remote, common::http::Request& out);

// One request read from memory as the connection reads it from its socket.
struct ParsedRequest {
  enum class Outcome { kRequest, kRefused, kIncomplete } outcome = Outcome::kIncomplete;
  int status = 0;            // kRefused: the answer's status
  std::size_t consumed = 0;  // bytes of the input the request used
  bool keepAlive = false;    // kRequest: the connection stays open after it
  common::http::Request request;
};
ParsedRequest ParseRequest(std::string_view bytes, const boost::asio::ip::tcp::endpoint& remote);

}  // namespace integratedServer
