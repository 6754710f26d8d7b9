/*
 * Turns HTTP/1.1 bytes into the router's request or a refusal status. ParseRequest sets the limits
 * on a new parser, feeds it until the message completes or fails, and maps a failure through
 * RefusalStatus. A complete message must then pass BodyLengthUnknown before it is released from
 * the parser and handed to ToRequest. No state is kept between calls.
 */
#include "integratedServer/http1_request.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "common/helpers.hpp"
#include "integratedServer/request_model.hpp"

namespace integratedServer {
namespace {

namespace http = boost::beast::http;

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
  // Both limit errors share the category IsMalformed tests, so they must be matched first or they
  // would come out as 400.
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  if (IsMalformed(ec)) return 400;
  return 0;
}

bool BodyLengthUnknown(const RequestParser& parser) {
  return !parser.chunked() && parser.get().count(http::field::transfer_encoding) > 0;
}

bool ToRequest(http::request<http::string_body>&& in, const boost::asio::ip::tcp::endpoint& remote,
               common::http::Request& out) {
  out.method = std::string(in.method_string());
  if (!SetTarget(in.target(), out)) return false;
  out.version = in.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  // Copies the fields before the body is moved out of `in`; a malformed target has returned by
  // now, leaving `out` partly filled.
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
    // Counted even when the parser wants more. Two 18-byte requests back to back leave this at 18,
    // as the loop ends with the first.
    out.consumed += used;
    // Without progress or an error the loop would never end.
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
      // A message cut short gives partial_message, hence status 0 and kIncomplete; a bad request
      // line gives 400 and kRefused.
      out.status = RefusalStatus(ec);
      out.outcome =
          out.status ? ParsedRequest::Outcome::kRefused : ParsedRequest::Outcome::kIncomplete;
      return out;
    }
  }
  if (BodyLengthUnknown(parser)) {
    out.status = 400;
    out.outcome = ParsedRequest::Outcome::kRefused;
    return out;
  }
  http::request<http::string_body> message = parser.release();
  // Read before the message is moved from.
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
