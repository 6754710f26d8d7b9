/*
 * Runs HTTP requests for coroutines on one libcurl multi handle, with asio supplying the waiting.
 * Send fills an easy handle and posts it to the strand, where Start adds it to the multi handle.
 * libcurl then says through OnSocket and OnTimer what it waits for, the finished waits come back
 * through Action, and CollectDone passes each finished transfer's result to the coroutine that
 * sent it. The strand takes the place of a lock for the multi handle, transfers_ and watches_
 * while requests run. The client has to be owned by a shared_ptr.
 */
#include "httpClient/gpt_client.hpp"

#include <fmt/format.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "common/text.hpp"
#include "httpClient/cgi_client.hpp"
#include "httpClient/socket_options.hpp"

namespace httpClient {

namespace asio = boost::asio;

namespace {

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is then tried.
std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

std::string WithScheme(std::string proxy) {
  if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  return proxy;
}

// Blanks off both ends, and a line end off the right.
std::string_view Trim(std::string_view s) {
  return common::TrimRight(common::TrimLeft(s, common::kBlankChars), " \t\r\n");
}

class CurlErrors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int code) const override {
    return curl_easy_strerror(static_cast<CURLcode>(code));
  }
};

// curl_global_init has to run before other libcurl use; the static makes it run once, even when
// clients are made on several threads.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

// One socket of libcurl's and the waits on it. It is shared because a pending wait's handler still
// holds it after libcurl has dropped the socket; `removed` tells that handler to do nothing.
struct GptClient::Watch {
  Watch(curl_socket_t s, std::unique_ptr<sockets::CurlSocketWatch> w)
      : socket(s), waits(std::move(w)) {}
  curl_socket_t socket;
  std::unique_ptr<sockets::CurlSocketWatch> waits;  // on POSIX a duplicate of curl's socket
  int what = 0;
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

// What one request needs until its answer is in. libcurl keeps raw pointers to this object, its
// error buffer, header lists and request body, so it stays at one address and has to be taken off
// the multi handle before it is destroyed. The destructor frees the easy handle before the lists
// that handle refers to.
struct GptClient::Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(proxyHeaders);
  }
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* proxyHeaders = nullptr;
  Request request;
  Response response;
  std::size_t maxBody = 0;
  bool tooLarge = false;  // the body passed maxBody
  char error[CURL_ERROR_SIZE] = {};
  // Emplaced, never assigned: the move assignment of Boost 1.81's
  // any_completion_handler recurses without end.
  std::optional<asio::any_completion_handler<void(common::Result<Response>)>> handler;

  static size_t OnBody(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t bytes = size * n;
    // Compared by subtraction so that no sum can overflow; the stored size stays at or below
    // maxBody, so the difference can't wrap. With maxBody 10 and 8 bytes stored, 3 more are
    // refused because 3 > 2, while 2 still fit.
    if (bytes > t->maxBody - t->response.body.size()) {
      t->tooLarge = true;
      return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    t->response.body.append(data, bytes);
    return bytes;
  }
  // Gets one header line per call, line end included, which Trim removes. The first colon splits
  // it, so a value may hold colons. Returning anything but the full size would make libcurl abort
  // the transfer.
  static size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {
      t->response.headers = {};  // a new answer (after 100, a redirect or CONNECT)
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.Add(std::string(Trim(line.substr(0, colon))),
                              std::string(Trim(line.substr(colon + 1))));
    }
    return size * n;
  }
};

const std::error_category& CurlCategory() {
  static const CurlErrors category;
  return category;
}

// Takes an optional sign and digits, nothing else: "+42" gives 42, while "", "-" and " 7" are
// invalid syntax. A number past the range of long long, such as 9223372036854775808, is out of
// range.
common::Result<long long> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool allDigits = !digits.empty();
  for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
  if (!allDigits)
    return common::Error(fmt::format("parsing \"{}\": invalid syntax", text),
                         std::make_error_code(std::errc::invalid_argument));
  long long value = 0;
  // from_chars accepts a minus sign but no plus, so the plus is skipped.
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range || end != text.data() + text.size())
    return common::Error(fmt::format("parsing \"{}\": value out of range", text),
                         std::make_error_code(std::errc::result_out_of_range));
  return value;
}

GptClient::GptClient(asio::any_io_executor executor, GptOptions options)
    : strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      timer_(strand_),
      sockets_(std::make_unique<sockets::CurlSockets>(strand_)) {
  GlobalInit();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &GptClient::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &GptClient::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, options_.maxHostConnections);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 100L);
  // The environment is read once, here; later changes to it don't reach this client.
  envHttpProxy_ = WithScheme(Env("HTTP_PROXY", "http_proxy"));
  envHttpsProxy_ = WithScheme(Env("HTTPS_PROXY", "https_proxy"));
  envNoProxy_ = Env("NO_PROXY", "no_proxy");
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) caFile_ = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) caDir_ = d;
}

// The order matters: easy handles leave the multi handle before their transfers free them, and the
// callbacks are cleared so that curl_multi_cleanup, which closes the cached connections, can't
// call into a client being destroyed. Marking the watches makes handlers still pending return
// early.
GptClient::~GptClient() {
  for (auto& [easy, transfer] : transfers_) curl_multi_remove_handle(multi_, easy);
  transfers_.clear();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  curl_multi_cleanup(multi_);
  for (auto& [s, watch] : watches_) watch->removed = true;
  watches_.clear();
}

int GptClient::OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<GptClient*>(userp);
  auto it = self->watches_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->watches_.end()) {
      // The entry goes at once, since the system may give the same number to the next socket.
      // `removed` stops a handler that is already queued.
      it->second->removed = true;
      it->second->waits->Close();
      self->watches_.erase(it);
    }
    return 0;
  }
  std::shared_ptr<Watch> watch;
  if (it == self->watches_.end()) {
    auto waits = self->sockets_->Watch(s);
    if (!waits) return -1;
    watch = std::make_shared<Watch>(s, std::move(waits));
    self->watches_.emplace(s, watch);
  } else {
    watch = it->second;
  }
  // A wait for a direction no longer wanted isn't cancelled; its handler compares with this value
  // and drops the event. CURL_POLL_INOUT holds both bits and arms both directions.
  watch->what = what;
  if (what & CURL_POLL_IN) self->Arm(watch, true);
  if (what & CURL_POLL_OUT) self->Arm(watch, false);
  return 0;
}

// Starts one wait for one direction. A wait reports once, so the handler arms the next after
// Action. libcurl may call OnSocket during that Action and arm the same direction first; the
// pending flag then makes the second call do nothing.
void GptClient::Arm(const std::shared_ptr<Watch>& watch, bool read) {
  bool& pending = read ? watch->reading : watch->writing;
  if (pending || watch->removed) return;
  pending = true;
  std::weak_ptr<GptClient> weak = weak_from_this();
  watch->waits->Wait(
      read, asio::bind_executor(strand_, [weak, watch, read](boost::system::error_code ec) {
        (read ? watch->reading : watch->writing) = false;
        if (watch->removed || ec == asio::error::operation_aborted) return;
        auto self = weak.lock();
        if (!self) return;
        int wanted = read ? CURL_POLL_IN : CURL_POLL_OUT;
        if (!(watch->what & wanted)) return;
        int events = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        if (ec) events |= CURL_CSELECT_ERR;
        self->Action(watch->socket, events);
        if (!watch->removed && (watch->what & wanted)) self->Arm(watch, read);
      }));
}

// libcurl has one timer: a new value replaces the old, and the replaced wait ends with an error
// and returns. Even a timeout of 0 goes through the timer, because curl_multi_socket_action must
// not be called from inside this callback. A negative value means no timer.
int GptClient::OnTimer(CURLM*, long timeoutMs, void* userp) {
  auto* self = static_cast<GptClient*>(userp);
  if (timeoutMs < 0) {
    self->timer_.cancel();
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeoutMs));
  std::weak_ptr<GptClient> weak = self->weak_from_this();
  self->timer_.async_wait(asio::bind_executor(self->strand_, [weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto client = weak.lock()) client->Action(CURL_SOCKET_TIMEOUT, 0);
  }));
  return 0;
}

void GptClient::Action(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  CollectDone();
}

void GptClient::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Copied first: curl_multi_remove_handle makes `msg` invalid.
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    curl_multi_remove_handle(multi_, easy);
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) continue;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);

    std::optional<common::Result<Response>> result;
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<int>(status);
      result.emplace(std::move(t->response));
    } else {
      std::string detail = t->error[0] ? t->error : curl_easy_strerror(code);
      std::error_code ec(code, CurlCategory());
      // An answer is too large in two ways: its announced length passes the limit
      // (CURLE_FILESIZE_EXCEEDED), or OnBody counted too many bytes and set tooLarge. Other write
      // errors keep libcurl's own text.
      if ((code == CURLE_WRITE_ERROR && t->tooLarge) || code == CURLE_FILESIZE_EXCEEDED) {
        detail = fmt::format("answer larger than {} bytes", options_.maxAnswerBytes);
        ec = std::make_error_code(std::errc::file_too_large);
      } else if (code == CURLE_OPERATION_TIMEDOUT) {
        detail = fmt::format("time limit of {} ms exceeded ({})", options_.timeout.count(), detail);
        ec = std::make_error_code(std::errc::timed_out);
      }
      result.emplace(common::Error(
          fmt::format("{} \"{}\": {}", MethodForError(t->request.method), t->request.url, detail),
          ec));
    }
    // The handler is taken out so that the transfer can be freed before the caller goes on. It is
    // posted, not called, so that the caller's next steps don't run inside this loop.
    asio::any_completion_handler<void(common::Result<Response>)> handler(std::move(*t->handler));
    t.reset();
    // Runs on the caller's executor (the handler's own).
    asio::post(strand_, asio::append(std::move(handler), std::move(*result)));
  }
}

// Runs on the strand. The transfer's handler is called once: here when libcurl refuses the easy
// handle, else by CollectDone.
void GptClient::Start(std::unique_ptr<Transfer> transfer) {
  CURL* easy = transfer->easy;
  transfers_.emplace(easy, std::move(transfer));
  CURLMcode code = curl_multi_add_handle(multi_, easy);
  if (code != CURLM_OK) {
    auto it = transfers_.find(easy);
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    asio::any_completion_handler<void(common::Result<Response>)> handler(std::move(*t->handler));
    asio::post(strand_,
               asio::append(std::move(handler),
                            common::Result<Response>(common::Error(curl_multi_strerror(code)))));
  }
}

// Fills the transfer on the caller's executor, then hands it to the strand and waits for the
// result. libcurl copies the text options set here but not the POST body, which therefore has to
// stay in t->request.
asio::awaitable<common::Result<Response>> GptClient::Send(Request request) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->maxBody = options_.maxAnswerBytes;
  t->easy = curl_easy_init();
  if (!t->easy) co_return common::Error("curl_easy_init failed");
  CURL* e = t->easy;
  const Request& r = t->request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // An answer that announces a longer body is refused before it is read.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxAnswerBytes));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!caFile_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
  if (!caDir_.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, caDir_.c_str());

  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    // CUSTOMREQUEST with HEAD would change the word alone, and libcurl would wait for a body.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  // POST, PUT and PATCH take this way with an empty body too, so that a Content-Length of 0 is
  // sent. The explicit size lets the body hold zero bytes.
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
  }
  // The request goes out as built: none of libcurl's own default headers.
  bool hasType = false, hasAccept = false, hasExpect = false;
  for (const auto& f : r.headers.Fields()) {
    hasType |= common::EqualsIgnoreCase(f.name, "Content-Type");
    hasAccept |= common::EqualsIgnoreCase(f.name, "Accept");
    hasExpect |= common::EqualsIgnoreCase(f.name, "Expect");
    // libcurl's notation: "Name;" sends a field with an empty value, while "Name:" removes the
    // field. The second form, used below, suppresses the defaults that the request doesn't set
    // itself.
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  if (!hasType) t->headers = curl_slist_append(t->headers, "Content-Type:");
  if (!hasAccept) t->headers = curl_slist_append(t->headers, "Accept:");
  if (!hasExpect) t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

  bool https = r.url.size() >= 8 && curl_strnequal(r.url.c_str(), "https://", 8);
  if (options_.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, options_.proxy->c_str());
    curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // The credentials go on the tunnel request only: plain-HTTP requests
    // through the proxy carry none.
    if (https && !options_.proxyAuthorization.empty()) {
      std::string line = "Proxy-Authorization: " + options_.proxyAuthorization;
      t->proxyHeaders = curl_slist_append(nullptr, line.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYHEADER, t->proxyHeaders);
      curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    }
  } else {
    const std::string& env = https ? envHttpsProxy_ : envHttpProxy_;
    curl_easy_setopt(e, CURLOPT_PROXY, env.c_str());  // "": no proxy
    curl_easy_setopt(e, CURLOPT_NOPROXY, envNoProxy_.c_str());
  }
  // Keeps the request's own headers off the CONNECT request, so a tunnelling proxy doesn't get
  // what is meant for the server.
  curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);

  // The initiation captures plain pointers only: g++ 12 may destroy a
  // temporary of a co_await expression twice, which must not release a
  // shared_ptr. The frame keeps `self` alive.
  std::shared_ptr<GptClient> self = shared_from_this();
  GptClient* client = self.get();
  std::unique_ptr<Transfer>* pending = &t;
  // The handler goes into the transfer before the transfer moves into the posted function, which
  // leaves `t` empty. Start runs on the strand because a multi handle must not be used by two
  // threads at once.
  auto initiation = [client, pending](auto handler) {
    (*pending)->handler.emplace(std::move(handler));
    asio::post(client->strand_,
               [keep = client->shared_from_this(), transfer = std::move(*pending)]() mutable {
                 keep->Start(std::move(transfer));
               });
  };
  common::Result<Response> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(common::Result<Response>)>(
          initiation, asio::use_awaitable);
  co_return result;
}

}  // namespace httpClient
