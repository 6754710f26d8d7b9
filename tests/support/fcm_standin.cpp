/*
 * Answers OAuth2 token requests and FCM sends on loopback and keeps a record of each for the test
 * to read. Both transports end in the same two handlers: HandleToken for POST /token and
 * RecordSend for everything else; Serve feeds them from HTTP/1.1 sockets and ServeH2 from HTTP/2
 * requests. Settings, records and counters live in Impl under one mutex, since the test and the
 * server may touch them at the same time. RecordSend counts a send as in flight, and its caller
 * must count it down again.
 */
#include "fcm_standin.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <map>
#include <mutex>

#include "h2_tls_server.hpp"
#include "loopback_server.hpp"
#include "oauth_jwt.hpp"
#include "slow_server.hpp"

namespace support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// With an empty errorCode the "details" array is still written, but empty. For example (404,
// "NOT_FOUND", "UNREGISTERED") gives code 404, that status text and one details entry carrying the
// errorCode.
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
  // One of the two serves, declared last: it stops before the state above.
  std::unique_ptr<LoopbackServer> http1;  // kHttp1
  std::unique_ptr<H2TlsServer> h2;        // kTlsHttp2

  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  // Only the signature and the rejectFrom limit decide the answer; the grant type, header and
  // claims are just recorded for the test to check. The signature is verified before the lock is
  // taken, so other handlers aren't held up by it.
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
    // Rejected requests count too, so n is the position among all token requests. With rejectFrom
    // 3, requests 1 and 2 can succeed and the third gets 400. If request 2 has a bad signature,
    // the issued tokens end in -1 and then -3.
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

  // Fills the caller's record, stores a copy and picks the reply. Neither method nor path is
  // checked here, so an unexpected request shows up in Sends() instead of being refused.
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
        // True only if "message" is the sole member: {"message":{},"validate_only":true} has size
        // 2 and stays invalid, though its message is still recorded.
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
      // Counted per device token: sends to A, B, A get attempts 1, 1, 2. Bodies without a token
      // share the count of the empty string.
      record.attempt = ++attempts[record.token];
      sends.push_back(record);
      current = behaviour;
      number = sends.size();
      peak = std::max(peak, ++inFlight);
    }
    StandInReply reply = current ? current(record) : StandInReply{};
    // Only a 200 without a body gets the default one, numbered by arrival: the second send is
    // named messages/2. Error replies with an empty body stay empty.
    if (reply.status == 200 && reply.body.empty()) {
      reply.body = R"({"name":"projects/stand-in/messages/)" + std::to_string(number) + "\"}";
    }
    return reply;
  }

  // An HTTP/2 request through the same handling as HTTP/1.1.
  H2Response ServeH2(const H2Request& h2req) {
    // Rebuilds the request as a Beast message so the shared handlers can read it. Field lookup
    // ignores case, so lowercase HTTP/2 names are found; a repeated header keeps its last value.
    Request req;
    req.method_string(h2req.method);
    req.target(h2req.path);
    for (const auto& [name, value] : h2req.headers) req.set(name, value);
    req.body() = h2req.body;
    H2Response out;
    if (req.method() == http::verb::post && req.target() == "/token") {
      Response res = HandleToken(req);
      out.status = static_cast<int>(res.result_int());
      out.headers.emplace_back("content-type", std::string(res[http::field::content_type]));
      out.body = res.body();
      return out;
    }
    SendRecord record;
    record.connection = h2req.connection;
    record.streamId = h2req.streamId;
    StandInReply reply = RecordSend(req, record);
    {
      std::lock_guard lock(mutex);
      --inFlight;  // HTTP/2 counts open streams instead (PeakOpenStreams)
    }
    // The delay is passed on to the HTTP/2 server, not waited for here.
    out.delay = reply.delay;
    out.reset = reply.dropConnection;
    out.status = reply.status;
    out.headers = reply.headers;
    bool typed = false;
    // The comparison ignores case so that "Content-Type" from FcmErrorReply counts and no second
    // header is added.
    for (const auto& [name, value] : reply.headers) typed |= boost::iequals(name, "content-type");
    if (!typed) out.headers.emplace_back("content-type", "application/json");
    out.body = reply.body;
    return out;
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    // Lives outside the loop because a read may also take in the first bytes of the next request,
    // which the next round needs.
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
          // The wait comes before the count goes down, so delayed sends on different connections
          // overlap and raise the peak. One connection handles its requests in turn and adds at
          // most one.
          asio::steady_timer timer(socket.get_executor(), reply.delay);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        {
          std::lock_guard lock(mutex);
          // Done before the drop check, so dropped and answered sends are both counted down.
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
      // Sets Content-Length from the body, so it must follow the last change to it; without it a
      // client on a kept-alive connection couldn't tell where the body ends.
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }
};

FcmStandIn::FcmStandIn(EVP_PKEY* verifyKey, Transport transport) : impl_(std::make_unique<Impl>()) {
  impl_->key = verifyKey;
  if (transport == Transport::kTlsHttp2) {
    const TestCertificates& certs = Certificates();
    impl_->h2 = std::make_unique<H2TlsServer>(
        certs.serverCertFile, certs.serverKeyFile,
        [impl = impl_.get()](const H2Request& r) { return impl->ServeH2(r); });
    impl_->port = impl_->h2->Port();
    return;
  }
  impl_->http1 = std::make_unique<LoopbackServer>(
      [impl = impl_.get()](tcp::socket s, int) { return impl->Serve(std::move(s)); }, 2);
  impl_->port = impl_->http1->Port();
}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
FcmStandIn::~FcmStandIn() = default;

std::string FcmStandIn::BaseUrl() const {
  return std::string(impl_->h2 ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FcmStandIn::TokenUri() const {
  return BaseUrl() + "/token";
}

void FcmStandIn::SetTokenLifetime(int seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->tokenLifetime = seconds;
}

// Counts from the first request ever received, not from this call: after two requests, 3 rejects
// the next one. 1 rejects all later requests, 0 or less turns the limit off.
void FcmStandIn::RejectTokenRequestsFrom(int n) {
  std::lock_guard lock(impl_->mutex);
  impl_->rejectFrom = n;
}

// An empty function brings back the default 200 reply. A send that has already copied the old
// behaviour finishes with it.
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

// Returns a snapshot, including sends whose reply is still delayed or was dropped.
std::vector<SendRecord> FcmStandIn::Sends() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sends;
}

int FcmStandIn::PeakConcurrentSends() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peak;
}

// Needs no lock for the pointers, which are set in the constructor and not changed afterwards.
int FcmStandIn::ConnectionsAccepted() const {
  return impl_->h2 ? impl_->h2->Connections() : impl_->http1->Connections();
}

int FcmStandIn::PeakOpenStreams() const {
  return impl_->h2 ? impl_->h2->PeakOpenStreams() : 0;
}

std::vector<std::string> FcmStandIn::AlpnProtocols() const {
  return impl_->h2 ? impl_->h2->AlpnProtocols() : std::vector<std::string>{};
}

}  // namespace support
