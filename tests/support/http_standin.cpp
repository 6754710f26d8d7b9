/*
 * Serves HTTP/1.1 on a LoopbackServer with one coroutine per connection, which reads a request,
 * records it, asks the responder, waits out the delay and writes the answer, until either side
 * ends the connection. The test's thread reads the record and may swap the responder meanwhile, so
 * one mutex guards both, and a condition variable announces new requests.
 */
#include "http_standin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "loopback_server.hpp"

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct HttpStandIn::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> requests;
  Responder responder;
  LoopbackServer server;  // last: stops before the state above goes

  Impl(Responder r, int threads)
      : responder(std::move(r)),
        server([this](LoopbackServer::Socket s, int) { return Serve(std::move(s)); }, threads) {}

  asio::awaitable<void> Serve(LoopbackServer::Socket socket) {
    constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
    // Outlives the single request, as a read may take in the start of the next one. The parser, in
    // contrast, serves one message only and is made anew.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Raises Beast's default limit of 1 MB for request bodies; a body over the limit makes the
      // read fail and drops the connection.
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kNoThrow);
      // Also the normal end, when the client closes between requests.
      if (ec) co_return;
      auto& request = parser.get();
      RecordedRequest recorded;
      recorded.method = std::string(request.method_string());
      recorded.target = std::string(request.target());
      for (const auto& field : request) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeated header keeps only its last value.
        recorded.headers[name] = std::string(field.value());
      }
      recorded.body = request.body();
      StandInAnswer answer;
      {
        std::lock_guard lock(mutex);
        answer = responder(recorded);
        requests.push_back(std::move(recorded));
      }
      // Announced before the delay, so WaitForRequests can return while the answer is still
      // outstanding.
      changed.notify_all();
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), answer.delay);
        co_await timer.async_wait(kNoThrow);
      }
      // Ending the coroutine destroys the socket, which closes the connection.
      if (answer.close) co_return;
      bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status),
                                                   request.version()};
      response.set(bhttp::field::content_type, "application/json");
      response.keep_alive(request.keep_alive());
      response.body() = answer.body;
      // Sets Content-Length from the body, so it has to follow the assignment of the body.
      response.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(socket, response, kNoThrow);
      if (wec || !request.keep_alive()) co_return;
    }
  }
};

HttpStandIn::HttpStandIn(Responder responder, int threads)
    : impl_(std::make_unique<Impl>(std::move(responder), threads)) {}

HttpStandIn::~HttpStandIn() = default;

unsigned short HttpStandIn::Port() const {
  return impl_->server.Port();
}

std::string HttpStandIn::Url(const std::string& path) const {
  return impl_->server.Url(path);
}

void HttpStandIn::SetResponder(Responder responder) {
  // Waits for a responder call in progress; requests already recorded keep their answers.
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

std::vector<RecordedRequest> HttpStandIn::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpStandIn::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool HttpStandIn::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Returns at once if enough requests were recorded earlier, since the total since construction
  // counts.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace support
