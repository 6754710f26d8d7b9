// HTTP/2 serving over TLS on loopback, talked to by libcurl: protocol
// negotiation, request mapping, bodies, concurrent streams, the body limit
// and streams or connections that go away while their handler runs; and by
// a client of raw frames that misbehaves on purpose: streams that stall,
// too many streams, header fields held and floods.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/helpers.hpp"
#include "common/run_for.hpp"
#include "common/tls.hpp"
#include "integratedServer/http2_connection.hpp"
#include "loopback_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::http::Request;
using common::http::Response;
using integratedServer::TlsStream;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A self-signed certificate for 127.0.0.1, made fresh for the test run.
struct TestCertificate {
  std::string certificatePem;
  std::string keyPem;
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

const TestCertificate& Certificate() {
  static const TestCertificate made = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* certOut = BIO_new(BIO_s_mem());
    BIO* keyOut = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certOut, cert);
    PEM_write_bio_PrivateKey(keyOut, key, nullptr, nullptr, 0, nullptr, nullptr);
    TestCertificate out{BioText(certOut), BioText(keyOut)};
    BIO_free(certOut);
    BIO_free(keyOut);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }();
  return made;
}

// Polls `condition` until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kAsTuple);
}

// Polls `condition` inside a handler, up to `limit`.
asio::awaitable<bool> AwaitCondition(const std::function<bool()>& condition,
                                     std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await Sleep(5ms);
  }
  co_return true;
}

std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// What the test handlers share with the test body.
struct Observed {
  std::atomic<int> echoCalls{0};
  // "/order": arrivals and the order in which the handlers finished.
  std::mutex mutex;
  int arrived = 0;
  std::vector<int> finishOrder;
  // "/hold": a handler that waits until the test lets it go.
  std::atomic<bool> holdStarted{false};
  std::atomic<bool> holdRelease{false};
  std::atomic<int> holdDone{0};
};

asio::awaitable<Response> TestDispatch(std::shared_ptr<Observed> seen, Request& request) {
  Response response;
  if (request.path == "/throw") throw std::runtime_error("handler fault");
  if (request.path == "/big") {
    response.body = Pattern(1024 * 1024 + 17);
    co_return response;
  }
  if (request.path == "/hold") {
    seen->holdStarted = true;
    co_await AwaitCondition([&] { return seen->holdRelease.load(); });
    response.body = "held";
    seen->holdDone++;
    co_return response;
  }
  if (request.path == "/order") {
    // query "k=K&n=N": finishes only after every request of the batch
    // arrived and the ones with a higher K finished.
    int k = 0, n = 0;
    std::sscanf(request.query.c_str(), "k=%d&n=%d", &k, &n);
    {
      std::lock_guard lock(seen->mutex);
      seen->arrived++;
    }
    co_await AwaitCondition([&] {
      std::lock_guard lock(seen->mutex);
      return seen->arrived == n && static_cast<int>(seen->finishOrder.size()) == n - 1 - k;
    });
    {
      std::lock_guard lock(seen->mutex);
      seen->finishOrder.push_back(k);
    }
    response.body = "order " + std::to_string(k);
    co_return response;
  }
  seen->echoCalls++;
  response.headers.Add("X-Method", request.method);
  response.headers.Add("X-Path", request.path);
  response.headers.Add("X-Query", request.query);
  response.headers.Add("X-Version", request.version);
  response.headers.Add("X-Host", std::string(request.headers.Get("Host")));
  response.headers.Add("X-Remote", request.remote.address().to_string());
  response.headers.Add("X-Test", std::string(request.headers.Get("X-Test")));
  response.headers.Add("Connection", "keep-alive");  // must not reach an HTTP/2 peer
  response.headers.Add("Content-Length", "999999");  // replaced by the real length
  response.status = request.path == "/created" ? 201 : 200;
  response.body = request.body;
  co_return response;
}

// A TLS listener on 127.0.0.1 run by two threads: "h2" connections go to
// ServeHttp2 (with `timeouts`), others get a fixed HTTP/1.1 answer naming
// the protocol.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<Observed> seen, integratedServer::Http2Timeouts timeouts = {})
      : seen_(std::move(seen)), timeouts_(timeouts) {
    common::tls::TlsConfig config;
    config.certificatePem = Certificate().certificatePem;
    config.keyPem = Certificate().keyPem;
    auto made = common::tls::MakeServerContext(config);
    if (!made) throw std::runtime_error(made.error().text);
    context_ = *made;
    server_ = std::make_unique<support::LoopbackServer>(
        [this](asio::ip::tcp::socket socket, int) { return ServeOne(std::move(socket)); }, 2);
  }
  ~TestServer() { server_.reset(); }

  unsigned short Port() const { return server_->Port(); }
  int Connections() const { return server_->Connections(); }
  int ServesFinished() const { return servesFinished_; }
  std::vector<std::string> Protocols() {
    std::lock_guard lock(mutex_);
    return protocols_;
  }

 private:
  asio::awaitable<void> ServeOne(asio::ip::tcp::socket socket) {
    auto remote = socket.remote_endpoint();
    TlsStream stream(std::move(socket), *context_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
    if (ec) co_return;
    std::string protocol = integratedServer::NegotiatedProtocol(stream);
    {
      std::lock_guard lock(mutex_);
      protocols_.push_back(protocol);
    }
    if (protocol == "h2") {
      // A named Dispatch, not a temporary inside the co_await expression:
      // g++ 12 destroys such temporaries twice.
      integratedServer::Dispatch dispatch = [seen = seen_](Request& request) {
        return TestDispatch(seen, request);
      };
      co_await integratedServer::ServeHttp2(stream, remote, std::move(dispatch), timeouts_);
      servesFinished_++;
    } else {
      asio::streambuf head;
      auto [readError, n] = co_await asio::async_read_until(stream, head, "\r\n\r\n", kAsTuple);
      if (readError) co_return;
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(protocol.size()) +
                           "\r\nConnection: close\r\n\r\n" + protocol;
      co_await asio::async_write(stream, asio::buffer(answer), kAsTuple);
      co_await stream.async_shutdown(kAsTuple);
    }
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
  }

  std::shared_ptr<Observed> seen_;
  integratedServer::Http2Timeouts timeouts_;
  std::shared_ptr<asio::ssl::context> context_;
  std::atomic<int> servesFinished_{0};
  std::mutex mutex_;
  std::vector<std::string> protocols_;
  std::unique_ptr<support::LoopbackServer> server_;  // last: stops before the state above
};

// One libcurl transfer and what came back.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string upload;
  std::size_t uploadSent = 0;

  Transfer() : easy(curl_easy_init()) {}
  ~Transfer() { curl_easy_cleanup(easy); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  long Status() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  long HttpVersion() const {
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    return version;
  }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n ") + 1);
    static_cast<Transfer*>(user)->headers[name] = value;
  }
  return size * count;
}

size_t OnUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = std::min(size * count, t->upload.size() - t->uploadSent);
  std::memcpy(buffer, t->upload.data() + t->uploadSent, n);
  t->uploadSent += n;
  return n;
}

class Http2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  std::string Url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(server_.Port()) + target;
  }

  // A transfer that trusts the test certificate and asks for HTTP/2.
  void Prepare(Transfer& t, const std::string& target, long version = CURL_HTTP_VERSION_2TLS) {
    const std::string& pem = Certificate().certificatePem;
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(t.easy, CURLOPT_URL, Url(target).c_str());
    curl_easy_setopt(t.easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(t.easy, CURLOPT_HTTP_VERSION, version);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(t.easy, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(t.easy, CURLOPT_PIPEWAIT, 1L);
  }

  CURLcode Perform(Transfer& t) {
    t.body.clear();
    t.headers.clear();
    return curl_easy_perform(t.easy);
  }

  // Drives `multi` until `done` holds; collects finished transfers.
  bool Drive(CURLM* multi, std::map<CURL*, CURLcode>& finished, const std::function<bool()>& done,
             std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) finished[msg->easy_handle] = msg->data.result;
      if (!done()) curl_multi_poll(multi, nullptr, 0, 20, nullptr);
    }
    return true;
  }

  std::shared_ptr<Observed> seen_ = std::make_shared<Observed>();
  TestServer server_{seen_};
};

TEST_F(Http2Test, NegotiatesH2AndMapsTheRequest) {
  Transfer t;
  Prepare(t, "/some/path?a=1&b=two%20x");
  curl_slist* extra = curl_slist_append(nullptr, "X-Test: hello");
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, extra);
  ASSERT_EQ(Perform(t), CURLE_OK);
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(extra);

  EXPECT_EQ(t.HttpVersion(), CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(server_.Protocols(), std::vector<std::string>{"h2"});
  EXPECT_EQ(t.Status(), 200);
  EXPECT_EQ(t.headers["x-method"], "GET");
  EXPECT_EQ(t.headers["x-path"], "/some/path");
  EXPECT_EQ(t.headers["x-query"], "a=1&b=two%20x");
  EXPECT_EQ(t.headers["x-version"], "HTTP/2.0");
  EXPECT_EQ(t.headers["x-host"], "127.0.0.1:" + std::to_string(server_.Port()));
  EXPECT_EQ(t.headers["x-remote"], "127.0.0.1");
  EXPECT_EQ(t.headers["x-test"], "hello");
  EXPECT_EQ(t.headers["content-length"], "0");
  EXPECT_EQ(t.headers.count("connection"), 0u);

  // The same connection serves on: a status other than 200, a HEAD.
  Prepare(t, "/created");
  ASSERT_EQ(Perform(t), CURLE_OK);
  EXPECT_EQ(t.Status(), 201);
  Prepare(t, "/head");
  curl_easy_setopt(t.easy, CURLOPT_NOBODY, 1L);
  ASSERT_EQ(Perform(t), CURLE_OK);
  EXPECT_EQ(t.headers["x-method"], "HEAD");
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(Http2Test, BodiesArriveWholeBothWays) {
  // Larger than the 64 KiB stream window: needs flow control both ways.
  for (std::size_t size : {std::size_t{1}, std::size_t{200 * 1000}, common::kMaxRequestBodyBytes}) {
    SCOPED_TRACE(size);
    Transfer t;
    Prepare(t, "/echo?size=" + std::to_string(size));
    std::string body = Pattern(size);
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    ASSERT_EQ(Perform(t), CURLE_OK);
    EXPECT_EQ(t.Status(), 200);
    EXPECT_EQ(t.headers["x-method"], "POST");
    EXPECT_EQ(t.headers["content-length"], std::to_string(size));
    EXPECT_TRUE(t.body == body) << "echoed " << t.body.size() << " bytes";
  }
  Transfer big;
  Prepare(big, "/big");
  ASSERT_EQ(Perform(big), CURLE_OK);
  EXPECT_TRUE(big.body == Pattern(1024 * 1024 + 17)) << big.body.size() << " bytes";
}

TEST_F(Http2Test, OversizedBodyIsRefusedWith413AndTheConnectionServesOn) {
  struct Case {
    const char* name;
    bool declared;  // "content-length" sent, or a body of unknown length
    std::size_t size;
  };
  for (const Case& c : {Case{"declared", true, common::kMaxRequestBodyBytes + 1},
                        Case{"streamed", false, common::kMaxRequestBodyBytes + 1},
                        Case{"streamed far beyond", false, 8 * common::kMaxRequestBodyBytes}}) {
    SCOPED_TRACE(c.name);
    Transfer t;
    Prepare(t, "/echo");
    t.upload = Pattern(c.size);
    curl_easy_setopt(t.easy, CURLOPT_POST, 1L);
    curl_easy_setopt(t.easy, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(t.easy, CURLOPT_READDATA, &t);
    if (c.declared)
      curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.size));
    ASSERT_EQ(Perform(t), CURLE_OK);
    EXPECT_EQ(t.Status(), 413);
    EXPECT_EQ(t.body, "Payload Too Large");
    EXPECT_EQ(t.uploadSent, c.size);

    Transfer after;
    Prepare(after, "/echo");
    ASSERT_EQ(Perform(after), CURLE_OK);
    EXPECT_EQ(after.Status(), 200);
  }
  EXPECT_EQ(seen_->echoCalls, 3);  // only the follow-up requests reached the handler
}

TEST_F(Http2Test, ConcurrentStreamsOnOneConnectionFinishOutOfOrder) {
  constexpr int kStreams = 8;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::vector<std::unique_ptr<Transfer>> transfers;
  for (int k = 0; k < kStreams; ++k) {
    transfers.push_back(std::make_unique<Transfer>());
    Prepare(*transfers.back(), "/order?k=" + std::to_string(k) + "&n=" + std::to_string(kStreams));
    curl_multi_add_handle(multi, transfers.back()->easy);
  }
  std::map<CURL*, CURLcode> finished;
  ASSERT_TRUE(Drive(multi, finished, [&] { return finished.size() == kStreams; }));
  for (int k = 0; k < kStreams; ++k) {
    Transfer& t = *transfers[k];
    EXPECT_EQ(finished[t.easy], CURLE_OK);
    EXPECT_EQ(t.Status(), 200);
    EXPECT_EQ(t.HttpVersion(), CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(t.body, "order " + std::to_string(k));
    curl_multi_remove_handle(multi, t.easy);
  }
  curl_multi_cleanup(multi);
  std::vector<int> expected;
  for (int k = kStreams - 1; k >= 0; --k) expected.push_back(k);
  std::lock_guard lock(seen_->mutex);
  EXPECT_EQ(seen_->finishOrder, expected);
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(Http2Test, HandlerFaultIsAnswered500) {
  Transfer t;
  Prepare(t, "/throw");
  ASSERT_EQ(Perform(t), CURLE_OK);
  EXPECT_EQ(t.Status(), 500);
  Prepare(t, "/echo");
  ASSERT_EQ(Perform(t), CURLE_OK);
  EXPECT_EQ(t.Status(), 200);
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(Http2Test, StreamResetWhileItsHandlerRuns) {
  CURLM* multi = curl_multi_init();
  std::map<CURL*, CURLcode> finished;
  // A first exchange, so that curl knows the connection multiplexes and
  // resets the stream below instead of closing the connection.
  Transfer first;
  Prepare(first, "/echo");
  curl_multi_add_handle(multi, first.easy);
  ASSERT_TRUE(Drive(multi, finished, [&] { return finished.count(first.easy) == 1; }));
  curl_multi_remove_handle(multi, first.easy);

  Transfer held;
  Prepare(held, "/hold");
  curl_multi_add_handle(multi, held.easy);
  ASSERT_TRUE(Drive(multi, finished, [&] { return seen_->holdStarted.load(); }));
  curl_multi_remove_handle(multi, held.easy);  // resets the stream

  Transfer next;
  Prepare(next, "/echo");
  curl_multi_add_handle(multi, next.easy);
  ASSERT_TRUE(Drive(multi, finished, [&] { return finished.count(next.easy) == 1; }));
  EXPECT_EQ(finished[next.easy], CURLE_OK);
  EXPECT_EQ(next.Status(), 200);
  curl_multi_remove_handle(multi, next.easy);

  seen_->holdRelease = true;  // the handler answers a stream that is gone
  ASSERT_TRUE(WaitFor([&] { return seen_->holdDone == 1; }));
  Transfer last;
  Prepare(last, "/echo");
  curl_multi_add_handle(multi, last.easy);
  ASSERT_TRUE(Drive(multi, finished, [&] { return finished.count(last.easy) == 1; }));
  EXPECT_EQ(finished[last.easy], CURLE_OK);
  EXPECT_EQ(last.Status(), 200);
  curl_multi_remove_handle(multi, last.easy);
  curl_multi_cleanup(multi);
  EXPECT_EQ(server_.Connections(), 1);
}

TEST_F(Http2Test, PeerGoneWhileAHandlerRuns) {
  {
    CURLM* multi = curl_multi_init();
    std::map<CURL*, CURLcode> finished;
    Transfer held;
    Prepare(held, "/hold");
    curl_multi_add_handle(multi, held.easy);
    ASSERT_TRUE(Drive(multi, finished, [&] { return seen_->holdStarted.load(); }));
    curl_multi_remove_handle(multi, held.easy);
    curl_multi_cleanup(multi);  // closes the connection
  }
  // Serving ends (and the test server frees the TLS stream) while the
  // handler still runs; its answer must then go nowhere.
  ASSERT_TRUE(WaitFor([&] { return server_.ServesFinished() == 1; }));
  seen_->holdRelease = true;
  ASSERT_TRUE(WaitFor([&] { return seen_->holdDone == 1; }));

  Transfer t;
  Prepare(t, "/echo");
  ASSERT_EQ(Perform(t), CURLE_OK);
  EXPECT_EQ(t.Status(), 200);
  EXPECT_EQ(server_.Connections(), 2);
}

TEST_F(Http2Test, Http11OnlyClientGetsHttp11) {
  Transfer t;
  Prepare(t, "/", CURL_HTTP_VERSION_1_1);
  ASSERT_EQ(Perform(t), CURLE_OK);
  EXPECT_EQ(t.HttpVersion(), CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(t.body, "http/1.1");
  EXPECT_EQ(server_.Protocols(), std::vector<std::string>{"http/1.1"});
}

// A client that chose "h2" but speaks HTTP/1.1: the server says goodbye
// (GOAWAY) and serving ends instead of waiting.
TEST_F(Http2Test, ClientThatDoesNotSpeakHttp2IsDropped) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  static const unsigned char kH2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.native_handle(), kH2, sizeof kH2);
  TlsStream stream(ioc, ctx);
  std::string received;
  bool ended = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await stream.next_layer().async_connect(
            {asio::ip::make_address("127.0.0.1"), server_.Port()}, asio::use_awaitable);
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
        char buffer[4096];
        for (;;) {
          auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kAsTuple);
          received.append(buffer, n);
          if (ec) break;
        }
        ended = true;
      },
      asio::detached);
  common::RunFor(ioc, 30s);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WaitFor([&] { return server_.ServesFinished() == 1; }));
  // The last frame is a GOAWAY (type 7) with PROTOCOL_ERROR (1).
  ASSERT_GE(received.size(), 17u);
  std::string goaway = received.substr(received.size() - 17);
  EXPECT_EQ(goaway[3], '\x07');
  EXPECT_EQ(goaway.substr(13), std::string("\0\0\0\x01", 4));
}

// ---- A client of raw frames, for clients that misbehave on purpose ----

enum : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
// Error codes of RST_STREAM and GOAWAY.
constexpr uint32_t kNoError = 0, kProtocolError = 1, kRefusedStream = 7, kCancel = 8,
                   kEnhanceYourCalm = 11;
// SETTINGS identifiers.
constexpr uint16_t kMaxConcurrentStreams = 3, kInitialWindowSize = 4;

std::string Be32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

uint32_t ReadBe32(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

std::string FrameBytes(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out = Be32(static_cast<uint32_t>(payload.size())).substr(1);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += Be32(stream);
  out += payload;
  return out;
}

std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& entries = {}) {
  std::string payload;
  for (auto [id, value] : entries) {
    payload += static_cast<char>(id >> 8);
    payload += static_cast<char>(id);
    payload += Be32(value);
  }
  return FrameBytes(kSettings, 0, 0, payload);
}

// The client's connection preface with its SETTINGS.
std::string Preface(const std::vector<std::pair<uint16_t, uint32_t>>& settings = {}) {
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Settings(settings);
}

// HPACK, as much as the tests send: no Huffman coding.
namespace hpack {
// An integer with a `prefixBits` prefix; `flags` are the first byte's other bits.
std::string Integer(uint8_t flags, int prefixBits, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefixBits) - 1;
  if (value < max) return std::string(1, static_cast<char>(flags | value));
  std::string out(1, static_cast<char>(flags | max));
  for (value -= max; value >= 128; value /= 128) out += static_cast<char>(0x80 | (value % 128));
  out += static_cast<char>(value);
  return out;
}
std::string String(std::string_view text) {
  return Integer(0, 7, text.size()) + std::string(text);
}
// A field of the static table (2: ":method GET", 3: ":method POST", 7:
// ":scheme https") or of the dynamic one (62 and up, newest first).
std::string Indexed(std::size_t index) {
  return Integer(0x80, 7, index);
}
// A field named by the static table's `nameIndex` (1: ":authority", 4:
// ":path"), not added to the dynamic table.
std::string Literal(std::size_t nameIndex, std::string_view value) {
  return Integer(0x00, 4, nameIndex) + String(value);
}
// A field with a name of its own, not added to the dynamic table.
std::string Literal(std::string_view name, std::string_view value) {
  return Integer(0x00, 4, 0) + String(name) + String(value);
}
// A field with a name of its own, added to the dynamic table.
std::string Indexing(std::string_view name, std::string_view value) {
  return Integer(0x40, 6, 0) + String(name) + String(value);
}
}  // namespace hpack

// The pseudo-header fields of a request: GET or POST, https, `path`.
std::string RequestFields(std::string_view method, std::string_view path) {
  return hpack::Indexed(method == "GET" ? 2 : 3) + hpack::Indexed(7) + hpack::Literal(4, path) +
         hpack::Literal(1, "127.0.0.1");
}

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// The error code of a RST_STREAM or GOAWAY frame.
uint32_t ErrorCode(const Frame& frame) {
  std::string_view payload = frame.payload;
  if (frame.type == kGoAway && payload.size() >= 8) return ReadBe32(payload.substr(4));
  if (frame.type == kRstStream && payload.size() >= 4) return ReadBe32(payload);
  return ~0u;
}

// Writes bytes as the test gives them and collects the frames the server
// sends, over TLS with ALPN "h2". Nothing is read before the first
// ReadUntil, so a test can leave the server's answers unread.
class RawClient {
 public:
  // `receiveBuffer` > 0 sets the socket's receive buffer before it connects.
  explicit RawClient(unsigned short port, int receiveBuffer = 0) {
    auto& socket = stream_.next_layer();
    socket.open(asio::ip::tcp::v4());
    if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    auto handshake = std::make_shared<std::optional<boost::system::error_code>>();
    asio::co_spawn(
        io_,
        [this, handshake]() -> asio::awaitable<void> {
          auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kAsTuple);
          *handshake = ec;
        },
        asio::detached);
    if (!RunUntil([&] { return handshake->has_value(); }) || **handshake)
      throw std::runtime_error("TLS handshake failed");
  }

  // Writes `bytes` whole; false when that fails or takes over 20 s.
  bool Send(std::string bytes) {
    auto result = std::make_shared<std::optional<bool>>();
    asio::co_spawn(
        io_,
        [this, result, bytes = std::move(bytes)]() -> asio::awaitable<void> {
          auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kAsTuple);
          *result = !ec;
        },
        asio::detached);
    return RunUntil([&] { return result->has_value(); }, 20s) && **result;
  }

  // Reads until `done` holds, the server ends the connection or `limit`
  // passes; returns done().
  bool ReadUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    if (!reading_) {
      reading_ = true;
      asio::co_spawn(io_, Read(), asio::detached);
    }
    RunUntil([&] { return done() || ended_; }, limit);
    return done();
  }

  // Reads until the server ends the connection; false if it doesn't
  // within `limit`.
  bool ReadToEnd(std::chrono::milliseconds limit = 5s) {
    return ReadUntil([&] { return ended_; }, limit);
  }

  const std::vector<Frame>& Frames() const { return frames_; }

  // The first frame of `type` on `stream`, or null.
  const Frame* Find(uint8_t type, uint32_t stream) const {
    for (const Frame& frame : frames_)
      if (frame.type == type && frame.stream == stream) return &frame;
    return nullptr;
  }
  bool Has(uint8_t type, uint32_t stream) const { return Find(type, stream) != nullptr; }

  // The body of the answer on `stream` once it is complete (END_STREAM).
  std::optional<std::string> Answer(uint32_t stream) const {
    std::string body;
    for (const Frame& frame : frames_) {
      if (frame.stream != stream || (frame.type != kData && frame.type != kHeaders)) continue;
      if (frame.type == kData) body += frame.payload;
      if (frame.flags & kEndStream) return body;
    }
    return std::nullopt;
  }

 private:
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      io_.restart();
      common::RunOneFor(io_, std::min<std::chrono::steady_clock::duration>(left, 50ms));
    }
    return true;
  }

  asio::awaitable<void> Read() {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer), kAsTuple);
      in_.append(buffer.data(), n);
      // Frames: 3-byte length, type, flags, 4-byte stream id, payload.
      std::string_view rest = in_;
      while (rest.size() >= 9) {
        std::size_t length = ReadBe32(std::string(1, '\0') + std::string(rest.substr(0, 3)));
        if (rest.size() < 9 + length) break;
        frames_.push_back({static_cast<uint8_t>(rest[3]), static_cast<uint8_t>(rest[4]),
                           ReadBe32(rest.substr(5, 4)) & 0x7fffffff,
                           std::string(rest.substr(9, length))});
        rest.remove_prefix(9 + length);
      }
      in_.erase(0, in_.size() - rest.size());
      if (ec) {
        ended_ = true;
        co_return;
      }
    }
  }

  static asio::ssl::context H2Context() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    static const unsigned char kH2[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(context.native_handle(), kH2, sizeof kH2);
    return context;
  }

  asio::io_context io_;
  asio::ssl::context tls_ = H2Context();
  TlsStream stream_{io_, tls_};
  bool reading_ = false;
  bool ended_ = false;
  std::string in_;
  std::vector<Frame> frames_;
};

// The client's SETTINGS, the acknowledgement of the server's, and the
// server's SETTINGS as read: the preface exchange finished.
std::vector<std::pair<uint16_t, uint32_t>> ExchangeSettings(
    RawClient& client, const std::vector<std::pair<uint16_t, uint32_t>>& settings = {}) {
  std::vector<std::pair<uint16_t, uint32_t>> server;
  if (!client.Send(Preface(settings))) return server;
  const Frame* theirs = nullptr;
  client.ReadUntil([&] {
    for (const Frame& frame : client.Frames())
      if (frame.type == kSettings && !(frame.flags & kAck)) theirs = &frame;
    return theirs != nullptr;
  });
  if (theirs == nullptr) return server;
  for (std::size_t at = 0; at + 6 <= theirs->payload.size(); at += 6)
    server.emplace_back(static_cast<uint16_t>((static_cast<uint8_t>(theirs->payload[at]) << 8) |
                                              static_cast<uint8_t>(theirs->payload[at + 1])),
                        ReadBe32(std::string_view(theirs->payload).substr(at + 2)));
  client.Send(FrameBytes(kSettings, kAck, 0, ""));
  return server;
}

// Streams that stall, each against the limit of its phase shortened to
// 200 ms, the other limits left long.
class Http2StallTest : public ::testing::Test {
 protected:
  static constexpr auto kShort = 200ms;

  void Start(integratedServer::Http2Timeouts timeouts) {
    server_ = std::make_unique<TestServer>(seen_, timeouts);
  }

  std::shared_ptr<Observed> seen_ = std::make_shared<Observed>();
  std::unique_ptr<TestServer> server_;
};

// A connection whose only stream stalls: the stream's limit ends the whole
// connection with GOAWAY (NO_ERROR), at once rather than at the idle limit.
TEST_F(Http2StallTest, ConnectionWhoseStreamsAllStallIsEnded) {
  struct Case {
    const char* name;
    integratedServer::Http2Timeouts timeouts;
    std::vector<std::pair<uint16_t, uint32_t>> settings;
    std::string frames;
  };
  integratedServer::Http2Timeouts head, answer;
  head.requestHead = kShort;
  answer.answerWrite = kShort;
  const Case cases[] = {
      // A header block that never ends: no CONTINUATION follows.
      {"head never complete", head, {}, FrameBytes(kHeaders, 0, 1, RequestFields("GET", "/echo"))},
      // A 1 MiB answer to a client that grants no flow-control window.
      {"answer without a window",
       answer,
       {{kInitialWindowSize, 0}},
       FrameBytes(kHeaders, kEndHeaders | kEndStream, 1, RequestFields("GET", "/big"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.timeouts);
    RawClient client(server_->Port());
    ExchangeSettings(client, c.settings);
    ASSERT_TRUE(client.Send(c.frames));
    EXPECT_TRUE(client.ReadToEnd());
    const Frame* goAway = client.Find(kGoAway, 0);
    ASSERT_NE(goAway, nullptr);
    EXPECT_EQ(ErrorCode(*goAway), kNoError);
    EXPECT_FALSE(client.Has(kData, 1));
    EXPECT_TRUE(WaitFor([&] { return server_->ServesFinished() == 1; }));
  }
}

// A request whose body never ends is reset by the body limit, while the
// connection's other stream goes on and is answered.
TEST_F(Http2StallTest, StreamWhoseBodyNeverEndsIsReset) {
  integratedServer::Http2Timeouts timeouts;
  timeouts.requestBody = kShort;
  Start(timeouts);
  RawClient client(server_->Port());
  ExchangeSettings(client);
  ASSERT_TRUE(client.Send(
      FrameBytes(kHeaders, kEndHeaders, 1, RequestFields("POST", "/echo")) +
      FrameBytes(kData, 0, 1, "abc") +
      FrameBytes(kHeaders, kEndHeaders | kEndStream, 3, RequestFields("GET", "/hold"))));
  ASSERT_TRUE(client.ReadUntil([&] { return client.Has(kRstStream, 1); }));
  EXPECT_EQ(ErrorCode(*client.Find(kRstStream, 1)), kCancel);
  EXPECT_TRUE(seen_->holdStarted);

  seen_->holdRelease = true;
  ASSERT_TRUE(client.ReadUntil([&] { return client.Answer(3).has_value(); }));
  EXPECT_EQ(client.Answer(3), "held");
  EXPECT_FALSE(client.Has(kGoAway, 0));
  EXPECT_EQ(server_->ServesFinished(), 0);
  EXPECT_EQ(seen_->echoCalls, 0);
}

// A client that reads nothing at all: a write to its socket that doesn't
// finish within the write limit ends the connection.
TEST_F(Http2StallTest, ClientThatReadsNothingIsDropped) {
  integratedServer::Http2Timeouts timeouts;
  timeouts.answerWrite = kShort;
  Start(timeouts);
  RawClient client(server_->Port(), 4096);
  // Windows wide open, and eight answers of 1 MiB: more than the sockets'
  // buffers between server and client hold.
  constexpr uint32_t kWindow = 0x7fffffff;
  std::string frames = Preface({{kInitialWindowSize, kWindow}}) +
                       FrameBytes(kWindowUpdate, 0, 0, Be32(kWindow - 65535));
  for (uint32_t id = 1; id <= 15; id += 2)
    frames += FrameBytes(kHeaders, kEndHeaders | kEndStream, id, RequestFields("GET", "/big"));
  ASSERT_TRUE(client.Send(frames));
  EXPECT_TRUE(WaitFor([&] { return server_->ServesFinished() == 1; }, 10s));
}

// Streams beyond the advertised limit are refused one by one, also once
// the client has acknowledged the SETTINGS that announce it; the
// connection and its other streams go on.
TEST_F(Http2Test, StreamsBeyondTheLimitAreRefused) {
  RawClient client(server_.Port());
  auto settings = ExchangeSettings(client);
  ASSERT_FALSE(settings.empty());
  EXPECT_NE(std::find(settings.begin(), settings.end(),
                      std::pair<uint16_t, uint32_t>{kMaxConcurrentStreams,
                                                    integratedServer::kHttp2MaxConcurrentStreams}),
            settings.end());

  // As many requests as allowed, each waiting for its body; then one more.
  std::string frames;
  uint32_t id = 1;
  for (unsigned i = 0; i < integratedServer::kHttp2MaxConcurrentStreams; ++i, id += 2)
    frames += FrameBytes(kHeaders, kEndHeaders, id, RequestFields("POST", "/echo"));
  const uint32_t beyond = id;
  frames += FrameBytes(kHeaders, kEndHeaders | kEndStream, beyond, RequestFields("GET", "/echo"));
  ASSERT_TRUE(client.Send(frames));
  ASSERT_TRUE(client.ReadUntil([&] { return client.Has(kRstStream, beyond); }))
      << (client.Has(kGoAway, 0) ? ErrorCode(*client.Find(kGoAway, 0)) : 0);
  EXPECT_EQ(ErrorCode(*client.Find(kRstStream, beyond)), kRefusedStream);

  // The first request ends and is answered; then a new stream has room.
  ASSERT_TRUE(client.Send(FrameBytes(kData, kEndStream, 1, "first")));
  ASSERT_TRUE(client.ReadUntil([&] { return client.Answer(1).has_value(); }));
  EXPECT_EQ(client.Answer(1), "first");
  const uint32_t next = beyond + 2;
  ASSERT_TRUE(client.Send(
      FrameBytes(kHeaders, kEndHeaders | kEndStream, next, RequestFields("GET", "/echo"))));
  EXPECT_TRUE(client.ReadUntil([&] { return client.Answer(next).has_value(); }));
  EXPECT_FALSE(client.Has(kGoAway, 0));
}

// HPACK lets one byte stand for a 4,000-byte field of the dynamic table:
// requests that never end, each with 250 such fields, would hold about
// 1 MB each for a few hundred bytes sent. The connection is told
// ENHANCE_YOUR_CALM once they would hold more than its share, and ends.
TEST_F(Http2Test, HeaderFieldsHeldByOneConnectionAreBounded) {
  RawClient client(server_.Port());
  ExchangeSettings(client);
  constexpr int kRepeats = 250;
  const std::string big = hpack::Indexing("x-big", std::string(4000, 'v'));
  std::string frames;
  constexpr uint32_t kStreams = 10;  // would hold 10 MB
  for (uint32_t i = 0; i < kStreams; ++i) {
    std::string block = RequestFields("POST", "/echo");
    block += i == 0 ? big : hpack::Indexed(62);
    for (int r = 1; r < kRepeats; ++r) block += hpack::Indexed(62);
    frames += FrameBytes(kHeaders, kEndHeaders, 1 + 2 * i, block);
  }
  EXPECT_LT(frames.size(), 8000u);
  ASSERT_TRUE(client.Send(frames));
  ASSERT_TRUE(client.ReadToEnd());
  const Frame* goAway = client.Find(kGoAway, 0);
  ASSERT_NE(goAway, nullptr);
  EXPECT_EQ(ErrorCode(*goAway), kEnhanceYourCalm);
  const std::size_t held = integratedServer::kHttp2MaxHeaderBytesPerConnection / (kRepeats * 4000);
  EXPECT_LE(ReadBe32(goAway->payload), 2 * held + 1);  // the last stream taken
  EXPECT_TRUE(WaitFor([&] { return server_.ServesFinished() == 1; }));

  Transfer t;
  Prepare(t, "/echo");
  ASSERT_EQ(Perform(t), CURLE_OK);
  EXPECT_EQ(t.Status(), 200);
}

// A header block as large as the advertised limit allows arrives in many
// CONTINUATION frames of the default 16 KiB, and is served.
TEST_F(Http2Test, LargeHeaderBlockInManyContinuationFrames) {
  RawClient client(server_.Port());
  ExchangeSettings(client);
  std::string block = RequestFields("GET", "/echo");
  for (int i = 0; i < 15; ++i)
    block += hpack::Literal("x-large-" + std::to_string(i), Pattern(60 * 1000));
  constexpr std::size_t kFrame = 16 * 1024;
  std::string frames = FrameBytes(kHeaders, kEndStream, 1, block.substr(0, kFrame));
  for (std::size_t at = kFrame; at < block.size(); at += kFrame)
    frames += FrameBytes(kContinuation, at + kFrame >= block.size() ? kEndHeaders : 0, 1,
                         block.substr(at, kFrame));
  ASSERT_GT(block.size() / kFrame, 50u);
  ASSERT_TRUE(client.Send(frames));
  ASSERT_TRUE(client.ReadUntil([&] { return client.Answer(1).has_value(); }));
  EXPECT_FALSE(client.Has(kGoAway, 0));
  EXPECT_EQ(seen_->echoCalls, 1);
}

// Floods nghttp2 detects end the connection with ENHANCE_YOUR_CALM: a
// header block in endless CONTINUATION frames, and PING frames from a
// client that reads none of the acknowledgements (so they pile up).
TEST_F(Http2Test, FloodsAreToldToCalmDown) {
  struct Case {
    const char* name;
    std::string frames;
  };
  std::string continuations = FrameBytes(kHeaders, 0, 1, RequestFields("GET", "/echo"));
  for (int i = 0; i < 100; ++i) continuations += FrameBytes(kContinuation, 0, 1, "");
  // 16 MiB of PINGs; their acknowledgements fill the socket buffers first.
  std::string pings;
  for (int i = 0; i < 16 * 1024 * 1024 / 17; ++i) pings += FrameBytes(kPing, 0, 0, "12345678");
  const Case cases[] = {
      {"continuation flood", continuations},
      {"ping flood", pings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int finished = server_.ServesFinished();
    RawClient client(server_.Port(), 4096);
    client.Send(Preface() + c.frames);  // may fail once the server has given up
    // The server acknowledges pings until the socket buffers are full: a
    // few hundred thousand, which take long under ThreadSanitizer.
    ASSERT_TRUE(client.ReadToEnd(90s));
    const Frame* goAway = client.Find(kGoAway, 0);
    ASSERT_NE(goAway, nullptr);
    EXPECT_EQ(ErrorCode(*goAway), kEnhanceYourCalm);
    EXPECT_TRUE(WaitFor([&] { return server_.ServesFinished() == finished + 1; }));
  }
}

}  // namespace
