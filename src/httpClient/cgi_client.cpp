/*
 * Sends HTTP/1.1 requests over plain TCP or TLS from coroutines and keeps finished connections for
 * later requests. Do adds the configured credentials, Call decides whether the call needs a time
 * limit, and Exchange goes on to Send or SendWithIntegratedAuth. Both of these hold a Lease, whose
 * RoundTrip takes an idle connection or makes one, writes the request and reads the answer. The
 * leases share the idle lists, which a mutex guards. The client has to be owned by a shared_ptr,
 * since leases and the timed branch get theirs through shared_from_this.
 */
#include "httpClient/cgi_client.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <variant>

#include "common/text.hpp"
#include "common/tls.hpp"
#include "httpClient/ntlm.hpp"
#include "httpClient/socket_options.hpp"
#include "logger/logger.hpp"

namespace httpClient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// TCP keepalive on the connections to the product's web server: a peer
// that vanished (host down, link cut) is noticed after about a minute
// instead of never, as no time limit covers these requests.
constexpr int kKeepAliveIdleSeconds = 30;
// With 30 seconds of silence and 3 unanswered probes 10 seconds apart, a dead peer is given up
// after 30 + 3 * 10 = 60 seconds.
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;

void EnableKeepAlive(tcp::socket& socket) {
  sockets::EnableKeepAlive(socket, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds,
                           kKeepAliveProbes);
}

// Whether the calling coroutine has been cancelled (its WebSocket session
// ended, or its time limit passed): no further step of the request starts
// then. A step already pending is cancelled by asio itself; the check
// before each step catches a cancellation that came between two steps,
// when no step was pending to receive it.
asio::awaitable<bool> Cancelled() {
  // An awaited coroutine shares the cancellation state of the one that awaits it, so this sees the
  // caller's cancellation.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The scheme is part of the key so that a request for http can't be given a TLS connection to the
// same host and port, or the reverse.
std::string PoolKey(const Url& url) {
  return url.scheme + "://" + url.HostHeader() + ":" + std::to_string(url.port);
}

// Tells RoundTrip which methods may be sent again after the server might have read the first copy.
// The comparison is case-sensitive, and a method not listed, such as POST or PUT, counts as not
// repeatable.
bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The URL as a log line may show it: without its query, which may name a
// token.
std::string WithoutQuery(const std::string& url) {
  return url.substr(0, url.find('?'));
}
}  // namespace

std::string MethodForError(std::string_view method) {
  return common::ToUpperAscii(method.substr(0, 1)) + common::ToLowerAscii(method.substr(1));
}

// A connection with what has to travel with it between requests: its pool key, the stream and the
// read buffer, which may hold bytes read past the last answer. The stream begins as a plain socket
// (index 0); Connect replaces it with a TLS stream (index 1) for https.
struct CgiClient::Connection {
  Connection(std::string k, const asio::any_io_executor& ex)
      : key(std::move(k)), stream(std::in_place_index<0>, ex) {}

  std::string key;
  std::variant<tcp::socket, asio::ssl::stream<tcp::socket>> stream;
  beast::flat_buffer buffer;

  tcp::socket& Socket() {
    if (auto* s = std::get_if<tcp::socket>(&stream)) return *s;
    return std::get<1>(stream).next_layer();
  }

  // An idle connection is usable when the peer has neither closed it nor
  // sent anything unasked.
  bool StillIdle() {
    if (buffer.size() != 0) return false;
    return sockets::NothingToRead(Socket());
  }
};

CgiClient::CgiClient(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tlsContext,
                     CgiOptions options)
    : executor_(std::move(executor)),
      tlsContext_(std::move(tlsContext)),
      options_(std::move(options)) {}

CgiClient::~CgiClient() = default;

// Hands out the connection returned last, which has had the least time to be dropped by the
// server. Those found unusable on the way are closed and removed; nullptr means the caller has to
// connect.
std::unique_ptr<CgiClient::Connection> CgiClient::TakeIdle(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    std::unique_ptr<Connection> c = std::move(list.back());
    list.pop_back();
    if (c->StillIdle()) return c;
    boost::system::error_code ignored;
    c->Socket().close(ignored);
  }
  return nullptr;
}

// Whether the connection is still usable is checked in TakeIdle, not here, since the server may
// close it while it waits in the list.
void CgiClient::PutIdle(std::unique_ptr<Connection> connection) {
  std::lock_guard l(mu_);
  auto& list = idle_[connection->key];
  if (list.size() >= kMaxIdlePerHost) return;  // closed by its destructor
  list.push_back(std::move(connection));
}

CgiClient::Lease::Lease(std::shared_ptr<CgiClient> client, Url url)
    : client_(std::move(client)), url_(std::move(url)) {}

// RoundTrip leaves connection_ set after a complete answer that allows keep-alive, and empty after
// an error or a cancellation, so what reaches the pool here is ready for another request.
CgiClient::Lease::~Lease() {
  if (connection_) client_->PutIdle(std::move(connection_));
}

// Resolves, connects and, for https, does the TLS handshake. The connection stays in a local until
// all steps are done, so a failure at any step closes it and leaves the lease without one.
asio::awaitable<common::Status> CgiClient::Lease::Connect() {
  tcp::resolver resolver(client_->executor_);
  // No temporaries with destructors inside co_await expressions (g++ 12).
  const std::string service = std::to_string(url_.port);
  auto [rec, endpoints] = co_await resolver.async_resolve(url_.host, service, kNoThrow);
  if (rec)
    co_return common::Error(fmt::format("dial tcp {}: {}", url_.HostHeader(), rec.message()), rec);
  if (co_await Cancelled())
    co_return common::Error("dial tcp " + url_.HostHeader() + ": canceled",
                            std::make_error_code(std::errc::operation_canceled));
  auto connection = std::make_unique<Connection>(PoolKey(url_), client_->executor_);
  if (url_.scheme == "https") {
    // Has to come before the connect: it destroys the plain socket and puts in a TLS stream with a
    // socket of its own, which Socket() then returns.
    connection->stream.emplace<1>(client_->executor_, *client_->tlsContext_);
  }
  auto [cec, endpoint] = co_await asio::async_connect(connection->Socket(), endpoints, kNoThrow);
  if (cec)
    co_return common::Error(
        fmt::format("dial tcp {}:{}: connect: {}", url_.host, url_.port, cec.message()), cec);
  connection->Socket().set_option(tcp::no_delay(true));
  EnableKeepAlive(connection->Socket());
  if (auto* tls = std::get_if<1>(&connection->stream)) {
    if (co_await Cancelled())
      co_return common::Error("tls: canceled", std::make_error_code(std::errc::operation_canceled));
    if (common::Status s = common::tls::PrepareClientConnection(tls->native_handle(), url_.host);
        !s)
      co_return s.error();
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (hec) co_return common::Error("tls: " + hec.message(), hec);
  }
  connection_ = std::move(connection);
  reused_ = false;
  co_return common::Ok();
}

// Builds the message once, then tries it at most twice: the loop goes round again when a reused
// connection turns out to be closed, and the second attempt returns whatever happens. An HTTP
// status such as 401 or 500 is an answer here, not an error.
asio::awaitable<common::Result<Response>> CgiClient::Lease::RoundTrip(const Request& request) {
  auto fail = [&](const std::string& detail, std::error_code ec = {}) {
    return common::Error(
        fmt::format("{} \"{}\": {}", MethodForError(request.method), request.url, detail), ec);
  };

  bhttp::request<bhttp::string_body> out;
  out.method_string(request.method);
  out.target(url_.target);
  out.version(11);
  out.set(bhttp::field::host, url_.HostHeader());
  for (const auto& f : request.headers.Fields()) {
    // These three come from the URL and the body. A second copy from the caller could contradict
    // them and leave the server unsure where the request ends.
    if (common::EqualsIgnoreCase(f.name, "Host") ||
        common::EqualsIgnoreCase(f.name, "Content-Length") ||
        common::EqualsIgnoreCase(f.name, "Transfer-Encoding"))
      continue;
    out.insert(f.name, f.value);
  }
  out.body() = request.body;
  out.prepare_payload();

  for (int attempt = 0;; ++attempt) {
    // A connection kept from the lease's previous round trip is used first: NTLM authenticates a
    // connection, so its steps must not move to another.
    if (!connection_) {
      connection_ = client_->TakeIdle(PoolKey(url_));
      reused_ = connection_ != nullptr;
    }
    if (!connection_) {
      common::Status connected = co_await Connect();
      if (!connected) co_return fail(connected.error().text, connected.error().code);
    }
    if (co_await Cancelled()) {
      connection_.reset();
      co_return fail("request canceled", std::make_error_code(std::errc::operation_canceled));
    }
    // Held here for the exchange and given back to the lease only when the
    // answer is in: a connection left mid-exchange (an error, a
    // cancellation, an exception) is closed, never reused.
    std::unique_ptr<Connection> held = std::move(connection_);
    Connection& c = *held;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    // An answer to HEAD may announce a Content-Length but carries no body; without this the read
    // would wait for bytes that don't come.
    if (request.method == "HEAD") parser.skip(true);

    boost::system::error_code wec, rec;
    if (auto* tls = std::get_if<1>(&c.stream)) {
      std::tie(wec, std::ignore) = co_await bhttp::async_write(*tls, out, kNoThrow);
      if (!wec && co_await Cancelled()) rec = asio::error::operation_aborted;
      if (!wec && !rec)
        std::tie(rec, std::ignore) = co_await bhttp::async_read(*tls, c.buffer, parser, kNoThrow);
    } else {
      auto& plain = std::get<0>(c.stream);
      std::tie(wec, std::ignore) = co_await bhttp::async_write(plain, out, kNoThrow);
      if (!wec && co_await Cancelled()) rec = asio::error::operation_aborted;
      if (!wec && !rec)
        std::tie(rec, std::ignore) = co_await bhttp::async_read(plain, c.buffer, parser, kNoThrow);
    }
    // At most one of the two is set, as nothing is read after a failed write.
    boost::system::error_code ec = wec ? wec : rec;
    if (ec == asio::error::operation_aborted) {
      // Cancelled mid-exchange: the connection (closed with `held`) is in
      // an unknown state.
      co_return fail("request canceled", ec);
    }
    if (ec) {
      bool nothingRead = !parser.got_some();
      bool wasReused = reused_;
      held.reset();
      // A reused connection that the server closed meanwhile: try once more
      // on a new one when nothing could have been processed twice.
      if (wasReused && attempt == 0 && nothingRead && (wec || IsIdempotent(request.method)))
        continue;
      if (wec) co_return fail("write: " + wec.message(), wec);
      co_return fail(rec == bhttp::error::end_of_stream || rec == asio::error::eof
                         ? std::string("EOF")
                         : "read: " + rec.message(),
                     rec);
    }
    auto& message = parser.get();
    Response response;
    response.status = static_cast<int>(message.result_int());
    for (const auto& field : message)
      response.headers.Add(std::string(field.name_string()), std::string(field.value()));
    response.body = std::move(message.body());
    // If the server asked to close, `held` keeps the connection and closes it on return; the
    // lease's next round trip then gets another.
    if (message.keep_alive()) connection_ = std::move(held);
    reused_ = true;  // a further step on this connection is a reuse
    co_return response;
  }
}

asio::awaitable<common::Result<Response>> CgiClient::Exchange(Request request,
                                                              std::optional<Login> login) {
  // Each call is named: a temporary inside a co_await expression may be
  // destroyed twice by g++ 12.
  if (login) {
    auto call = SendWithIntegratedAuth(std::move(request), std::move(login->user),
                                       std::move(login->password));
    co_return co_await std::move(call);
  }
  auto call = Send(request);
  co_return co_await std::move(call);
}

// Races the exchange against a timer set to unattendedLimit and returns the answer or a timed_out
// error; both ways out fill the optional.
asio::awaitable<std::optional<common::Result<Response>>> CgiClient::Bounded(
    Request request, std::optional<Login> login) {
  using namespace asio::experimental::awaitable_operators;
  const std::string method = request.method;
  const std::string url = request.url;
  asio::steady_timer timer(co_await asio::this_coro::executor, options_.unattendedLimit);
  // The exchange runs as a branch of its own, cancelled when the timer
  // wins; its steps then end with errors, not exceptions.
  auto exchange = [](std::shared_ptr<CgiClient> self, Request r,
                     std::optional<Login> l) -> asio::awaitable<common::Result<Response>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await self->Exchange(std::move(r), std::move(l));
  }(shared_from_this(), std::move(request), std::move(login));
  auto expiry = timer.async_wait(asio::use_awaitable);
  // The || waits until one branch ends without an exception, then cancels the other and waits for
  // it to finish. A common::Error is a returned value and no exception, so a refused connection
  // wins the race and is reported at once, not at the limit.
  auto race = std::move(exchange) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (auto* answer = std::get_if<0>(&outcome)) co_return std::move(*answer);
  const auto limit = options_.unattendedLimit.count();
  logger::Printf("error",
                 "call to the web server given up: no answer within {} ms, and no session waits "
                 "for it. method: [{}] url: [{}]",
                 limit, method, WithoutQuery(url));
  co_return common::Error(
      fmt::format("{} \"{}\": time limit of {} ms exceeded (no session waits for the answer)",
                  MethodForError(method), url, limit),
      std::make_error_code(std::errc::timed_out));
}

asio::awaitable<common::Result<Response>> CgiClient::Call(Request request,
                                                          std::optional<Login> login) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // A connected slot means that something can cancel this coroutine, so the call runs right here
  // without a limit.
  if (state.slot().is_connected()) {
    auto call = Exchange(std::move(request), std::move(login));
    co_return co_await std::move(call);
  }
  // Nothing can cancel this call: it runs, with its time limit, on a strand
  // of its own (the timer and the exchange must not run at once).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto bounded =
      asio::co_spawn(strand, Bounded(std::move(request), std::move(login)), asio::use_awaitable);
  std::optional<common::Result<Response>> outcome = co_await std::move(bounded);
  co_return std::move(*outcome);
}

// ntlmUser takes precedence over basicUser; with neither set, the request goes out with the
// headers it came with.
asio::awaitable<common::Result<Response>> CgiClient::Do(Request request) {
  std::optional<Login> login;
  if (!options_.ntlmUser.empty()) {
    // The Basic header is set for the integrated login too: SendWithIntegratedAuth checks for it
    // and keeps it for servers that ask for Basic.
    request.headers.Set("Authorization",
                        BasicCredentials(options_.ntlmUser, options_.ntlmPassword));
    login.emplace();
    login->user = options_.ntlmUser;
    login->password = options_.ntlmPassword;
  } else if (!options_.basicUser.empty()) {
    request.headers.Set("Authorization",
                        BasicCredentials(options_.basicUser, options_.basicPassword));
  }
  co_return co_await Call(std::move(request), std::move(login));
}

common::Result<std::shared_ptr<CgiClient>> MakeCgiClient(asio::any_io_executor executor,
                                                         CgiOptions options) {
  if (!options.tls.status) return options.tls.status.error();
  auto context = common::tls::MakeClientContext(options.tls.config.get());
  if (!context) return context.error();
  return std::make_shared<CgiClient>(std::move(executor), std::move(*context), std::move(options));
}

asio::awaitable<common::Result<Response>> CgiClient::Send(const Request& request) {
  auto url = ParseUrl(request.url);
  if (!url) co_return url.error();
  Lease lease(shared_from_this(), std::move(*url));
  co_return co_await lease.RoundTrip(request);
}

namespace {
bool OffersIntegrated(std::string_view header) {
  return StartsWith(header, "Negotiate") || StartsWith(header, "NTLM");
}
std::string FirstAuthenticate(const Response& response) {
  return std::string(response.headers.Get("WWW-Authenticate"));
}
}  // namespace

// Makes at most four round trips: anonymous, Basic, the NTLM negotiate message and the NTLM
// authenticate message. A server that offers NTLM at once skips the Basic one; a server content
// with an earlier step ends the sequence there. The request is sent whole, body included, each
// time.
asio::awaitable<common::Result<Response>> CgiClient::SendWithIntegratedAuth(Request request,
                                                                            std::string user,
                                                                            std::string password) {
  auto url = ParseUrl(request.url);
  if (!url) co_return url.error();
  std::string basic = std::string(request.headers.Get("Authorization"));
  if (!StartsWith(basic, "Basic ")) co_return co_await Send(request);

  Lease lease(shared_from_this(), std::move(*url));

  // Anonymous first: the server may need no authentication at all.
  request.headers.Remove("Authorization");
  auto answer = co_await lease.RoundTrip(request);
  if (!answer || answer->status != 401) co_return answer;
  std::string offered = FirstAuthenticate(*answer);

  // Basic is tried when the first 401 asks for something other than NTLM or Negotiate. The server
  // may still refuse it and offer one of those in its second 401.
  if (!OffersIntegrated(offered)) {
    request.headers.Set("Authorization", basic);
    answer = co_await lease.RoundTrip(request);
    if (!answer || answer->status != 401) co_return answer;
    offered = FirstAuthenticate(*answer);
  }
  if (!OffersIntegrated(offered)) co_return answer;

  std::string scheme = StartsWith(offered, "NTLM") ? "NTLM" : "Negotiate";
  ntlm::Credentials credentials;
  credentials.password = std::move(password);
  // "CORP\ann" gives domain "CORP" and user "ann"; without a backslash the whole text is the user.
  if (size_t slash = user.find('\\'); slash != std::string::npos) {
    credentials.domain = user.substr(0, slash);
    credentials.user = user.substr(slash + 1);
  } else {
    credentials.user = user;
  }
  request.headers.Set(
      "Authorization",
      scheme + " " + ntlm::Base64Encode(ntlm::NegotiateMessage(credentials.domain)));
  answer = co_await lease.RoundTrip(request);
  if (!answer) co_return answer;

  std::string challengeHeader = FirstAuthenticate(*answer);
  ntlm::Bytes challengeData;
  if (size_t space = challengeHeader.find(' '); space != std::string::npos) {
    std::string_view data = std::string_view(challengeHeader).substr(space + 1);
    // Cuts at the next blank: of "NTLM abc def", "abc" is decoded. A header without a blank leaves
    // challengeData empty.
    data = data.substr(0, data.find(' '));
    auto decoded = ntlm::Base64Decode(data);
    if (!decoded) co_return decoded.error();
    challengeData = std::move(*decoded);
  }
  // No challenge came back, so the exchange can't go on; the server's answer, whatever its status,
  // is the result.
  if (!OffersIntegrated(challengeHeader) || challengeData.empty()) co_return answer;

  auto challenge = ntlm::ParseChallenge(challengeData);
  if (!challenge) co_return challenge.error();
  request.headers.Set(
      "Authorization",
      scheme + " " + ntlm::Base64Encode(ntlm::AuthenticateMessage(*challenge, credentials)));
  co_return co_await lease.RoundTrip(request);
}

}  // namespace httpClient
