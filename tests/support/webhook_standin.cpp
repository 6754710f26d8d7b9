#include "webhook_standin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct WebhookStandIn::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<WebhookRequest> requests;
  Responder responder = [](const WebhookRequest&) { return WebhookAnswer{}; };
};

namespace {

// The state outlives the coroutines: they die with its io_context.
asio::awaitable<void> Serve(WebhookStandIn::State* state, tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    auto [ec, n] =
        co_await bhttp::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    WebhookRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      recorded.headers[name] = std::string(field.value());
    }
    recorded.body = request.body();
    WebhookAnswer answer;
    {
      std::lock_guard lock(state->mutex);
      answer = state->responder(recorded);
      state->requests.push_back(std::move(recorded));
    }
    state->changed.notify_all();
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

asio::awaitable<void> Accept(WebhookStandIn::State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(state->io, Serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

WebhookStandIn::WebhookStandIn() : state_(std::make_shared<State>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, Accept(state_.get()), asio::detached);
  thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

WebhookStandIn::~WebhookStandIn() {
  state_->io.stop();
  thread_.join();
}

std::string WebhookStandIn::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/scripts/vcor/vcmeethook.exe";
}

void WebhookStandIn::SetResponder(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

std::vector<WebhookRequest> WebhookStandIn::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool WebhookStandIn::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

}  // namespace support
