#include "fcm_standin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "oauth_jwt.hpp"

namespace support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

StandInReply FcmErrorReply(int status, const std::string& statusText,
                           const std::string& errorCode) {
  common::json::Writer w;
  w.BeginObject().Key("error").BeginObject();
  w.Member("code", status).Member("message", "stand-in failure").Member("status", statusText);
  w.Key("details").BeginArray();
  if (!errorCode.empty()) {
    w.BeginObject()
        .Member("@type", "type.googleapis.com/google.firebase.fcm.v1.FcmError")
        .Member("errorCode", errorCode)
        .EndObject();
  }
  w.EndArray().EndObject().EndObject();
  StandInReply reply;
  reply.status = status;
  reply.body = w.Take();
  reply.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  return reply;
}

struct FcmStandIn::Impl {
  EVP_PKEY* key;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  unsigned short port = 0;

  mutable std::mutex mutex;
  int tokenLifetime = 3600;
  int rejectFrom = 0;
  SendBehaviour behaviour;
  std::vector<TokenRequest> tokenRequests;
  std::vector<std::string> issued;
  std::vector<SendRecord> sends;
  std::map<std::string, int> attempts;
  int inFlight = 0;
  int peak = 0;
  int connections = 0;

  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  Response HandleToken(const Request& req) {
    TokenRequest record;
    record.contentType = std::string(req[http::field::content_type]);
    record.grantType = FormValue(req.body(), "grant_type");
    record.receivedAt = static_cast<long long>(std::time(nullptr));
    JwtCheck check = VerifyRs256Jwt(FormValue(req.body(), "assertion"), key);
    record.jwtWellFormed = check.wellFormed;
    record.signatureValid = check.signatureValid;
    record.header = std::move(check.header);
    record.claims = std::move(check.claims);

    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    std::lock_guard lock(mutex);
    tokenRequests.push_back(record);
    int n = static_cast<int>(tokenRequests.size());
    if ((rejectFrom > 0 && n >= rejectFrom) || !record.signatureValid) {
      res.result(http::status::bad_request);
      res.body() = R"({"error":"invalid_grant","error_description":"rejected by the stand-in"})";
    } else {
      std::string token = "ya29.stand-in-" + std::to_string(n);
      issued.push_back(token);
      common::json::Writer w;
      w.BeginObject()
          .Member("access_token", token)
          .Member("expires_in", tokenLifetime)
          .Member("token_type", "Bearer")
          .EndObject();
      res.body() = w.Take();
    }
    return res;
  }

  StandInReply RecordSend(const Request& req, SendRecord& record) {
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    record.authorization = std::string(req[http::field::authorization]);
    record.contentType = std::string(req[http::field::content_type]);
    record.body = req.body();
    record.receivedAt = static_cast<long long>(std::time(nullptr));
    record.at = std::chrono::steady_clock::now();
    if (auto body = common::json::DecodeObject(req.body()); body) {
      if (auto it = body->find("message"); it != body->end() && it->value().is_object()) {
        record.message = it->value().get_object();
        record.bodyValid = body->size() == 1;
        if (auto t = record.message.find("token");
            t != record.message.end() && t->value().is_string()) {
          record.token = std::string(t->value().get_string());
        }
      }
    }
    SendBehaviour current;
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex);
      record.attempt = ++attempts[record.token];
      sends.push_back(record);
      current = behaviour;
      number = sends.size();
      peak = std::max(peak, ++inFlight);
    }
    StandInReply reply = current ? current(record) : StandInReply{};
    if (reply.status == 200 && reply.body.empty()) {
      reply.body = R"({"name":"projects/stand-in/messages/)" + std::to_string(number) + "\"}";
    }
    return reply;
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      Request req;
      boost::system::error_code ec;
      co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      Response res{http::status::ok, req.version()};
      if (req.method() == http::verb::post && req.target() == "/token") {
        res = HandleToken(req);
      } else {
        SendRecord record;
        StandInReply reply = RecordSend(req, record);
        if (reply.delay.count() > 0) {
          asio::steady_timer timer(socket.get_executor(), reply.delay);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        {
          std::lock_guard lock(mutex);
          --inFlight;
        }
        if (reply.dropConnection) {
          socket.close(ec);
          co_return;
        }
        res.result(static_cast<unsigned>(reply.status));
        for (const auto& [name, value] : reply.headers) res.set(name, value);
        if (res[http::field::content_type].empty())
          res.set(http::field::content_type, "application/json");
        res.body() = reply.body;
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
    }
  }
};

FcmStandIn::FcmStandIn(EVP_PKEY* verifyKey) : impl_(std::make_unique<Impl>()) {
  impl_->key = verifyKey;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

FcmStandIn::~FcmStandIn() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

std::string FcmStandIn::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FcmStandIn::TokenUri() const {
  return BaseUrl() + "/token";
}

void FcmStandIn::SetTokenLifetime(int seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->tokenLifetime = seconds;
}

void FcmStandIn::RejectTokenRequestsFrom(int n) {
  std::lock_guard lock(impl_->mutex);
  impl_->rejectFrom = n;
}

void FcmStandIn::SetSendBehaviour(SendBehaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviour = std::move(behaviour);
}

std::vector<TokenRequest> FcmStandIn::TokenRequests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tokenRequests;
}

std::vector<std::string> FcmStandIn::IssuedTokens() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->issued;
}

std::vector<SendRecord> FcmStandIn::Sends() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sends;
}

int FcmStandIn::PeakConcurrentSends() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peak;
}

int FcmStandIn::ConnectionsAccepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace support
