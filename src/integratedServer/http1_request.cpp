#include "integratedServer/http1_request.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "common/helpers.hpp"

namespace integratedServer {
namespace {

namespace http = boost::beast::http;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A request the parser rejected (as opposed to a connection that ended).
bool IsMalformed(const boost::system::error_code& ec) {
  return ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

void SetRequestLimits(RequestParser& parser) {
  parser.header_limit(kMaxRequestHeadBytes);
  parser.body_limit(common::kMaxRequestBodyBytes);
}

int RefusalStatus(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  if (IsMalformed(ec)) return 400;
  return 0;
}

bool DecodePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool ToRequest(http::request<http::string_body>&& in, const boost::asio::ip::tcp::endpoint& remote,
               common::http::Request& out) {
  out.method = std::string(in.method_string());
  std::string_view target = in.target();
  // absolute form: scheme://authority/path
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t q = target.find('?');
  if (!DecodePath(target.substr(0, q), out.path)) return false;
  out.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  out.version = in.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : in)
    out.headers.Add(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(in.body());
  out.remote = remote;
  return true;
}

ParsedRequest ParseRequest(std::string_view bytes, const boost::asio::ip::tcp::endpoint& remote) {
  ParsedRequest out;
  RequestParser parser;
  SetRequestLimits(parser);
  parser.eager(true);
  boost::system::error_code ec;
  while (!parser.is_done()) {
    std::size_t used = parser.put(
        boost::asio::buffer(bytes.data() + out.consumed, bytes.size() - out.consumed), ec);
    out.consumed += used;
    if (!ec && used == 0) ec = http::error::need_more;
    if (ec == http::error::need_more) {
      // The parser has seen every byte there is: the peer ends the
      // connection here.
      ec = {};
      parser.put_eof(ec);
      if (!ec && parser.is_done()) break;
      if (!ec) ec = http::error::partial_message;
    }
    if (ec) {
      out.status = RefusalStatus(ec);
      out.outcome =
          out.status ? ParsedRequest::Outcome::kRefused : ParsedRequest::Outcome::kIncomplete;
      return out;
    }
  }
  http::request<http::string_body> message = parser.release();
  out.keepAlive = message.keep_alive();
  if (!ToRequest(std::move(message), remote, out.request)) {
    out.status = 400;
    out.outcome = ParsedRequest::Outcome::kRefused;
    return out;
  }
  out.outcome = ParsedRequest::Outcome::kRequest;
  return out;
}

}  // namespace integratedServer
