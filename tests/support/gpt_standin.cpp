#include "gpt_standin.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct HttpStandIn::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> requests;
  Responder responder;
};

namespace {

asio::awaitable<void> Serve(HttpStandIn::State* state, tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] =
        co_await bhttp::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto& request = parser.get();
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      recorded.headers[name] = std::string(field.value());
    }
    recorded.body = request.body();
    StandInAnswer answer;
    {
      std::lock_guard lock(state->mutex);
      answer = state->responder(recorded);
      state->requests.push_back(std::move(recorded));
    }
    state->changed.notify_all();
    if (answer.delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), answer.delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status),
                                                 request.version()};
    response.set(bhttp::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    response.body() = answer.body;
    response.prepare_payload();
    auto [wec, wn] =
        co_await bhttp::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    if (wec || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> Accept(HttpStandIn::State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::make_strand(state->io),
                                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, Serve(state, std::move(socket)), asio::detached);
  }
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

HttpStandIn::HttpStandIn(Responder responder, int threads) : state_(std::make_shared<State>()) {
  state_->responder = std::move(responder);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, Accept(state_.get()), asio::detached);
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back([state = state_.get()] { state->io.run(); });
}

HttpStandIn::~HttpStandIn() {
  state_->io.stop();
  for (auto& t : threads_) t.join();
}

std::string HttpStandIn::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpStandIn::SetResponder(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

std::vector<RecordedRequest> HttpStandIn::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t HttpStandIn::RequestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

bool HttpStandIn::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

HttpStandIn::Responder ChatGptResponder(ChatGptOptions options) {
  return [options](const RecordedRequest& r) {
    auto header = [&](const std::string& name) {
      auto it = r.headers.find(name);
      return it == r.headers.end() ? std::string("<absent>") : it->second;
    };
    std::string wrong;
    if (r.method != "POST") wrong = "method " + r.method;
    if (header("content-type") != "application/json") wrong = "content type";
    if (options.azure) {
      if (header("api-key") != options.accessKey) wrong = "api-key";
      if (r.Has("authorization")) wrong = "authorization present";
    } else {
      if (header("authorization") != "Bearer " + options.accessKey) wrong = "authorization";
      if (r.Has("api-key")) wrong = "api-key present";
    }
    if (!wrong.empty())
      return StandInAnswer{
          401,
          R"({"error":{"code":"invalid_api_key","message":"stand-in refused: )" + wrong + R"("}})",
          options.delay};
    return StandInAnswer{options.status, options.body, options.delay};
  };
}

HttpStandIn::Responder GptLinkResponder(GptLinkOptions options) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [options, count](const RecordedRequest& r) {
    int n = ++*count;
    auto cookie = r.headers.find("cookie");
    bool ok = r.method == "POST" && !r.Has("content-type") && cookie != r.headers.end() &&
              cookie->second == "vczSid=" + options.cookie;
    if (!ok) return StandInAnswer{400, R"({"status":"ng"})", options.delay};
    std::string body = options.body.empty()
                           ? R"({"id":")" + std::to_string(n) + R"(","status":"ok"})"
                           : options.body;
    return StandInAnswer{options.status, body, options.delay};
  };
}

std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= body.size() && !body.empty()) {
    std::size_t amp = body.find('&', pos);
    std::string piece = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    std::size_t eq = piece.find('=');
    out.emplace_back(Unescape(piece.substr(0, eq)),
                     eq == std::string::npos ? std::string() : Unescape(piece.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace support
