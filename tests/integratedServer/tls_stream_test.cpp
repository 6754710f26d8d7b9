// The TLS stream on real loopback sockets: through the integrated server
// (records split and cut where a test chooses, large messages both ways)
// and on its own against Asio's TLS client (cancellation, closing, writes
// that have to wait, the ways a peer ends).
#include "integratedServer/tls_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/run_for.hpp"
#include "common/tls.hpp"
#include "recording_feature.hpp"
#include "slow_server.hpp"
#include "test_server.hpp"
#include "ws_frames.hpp"

namespace testsupport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using integratedServer::TlsStream;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A TLS client that hands its records to the test: OpenSSL over memory
// BIOs on a blocking loopback socket (20-second limits), so the test
// decides where records split and when their bytes go out.
class RecordClient {
 public:
  RecordClient() : ctx_(SSL_CTX_new(TLS_client_method())) {}
  ~RecordClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    CloseTcp();
  }
  RecordClient(const RecordClient&) = delete;
  RecordClient& operator=(const RecordClient&) = delete;

  bool Connect(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ssl_, kHttp11, sizeof kHttp11);
    SSL_set_connect_state(ssl_);
    for (;;) {
      int result = SSL_do_handshake(ssl_);
      if (!SendRaw(Take())) return false;
      if (result == 1) return true;
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ || !Pull()) return false;
    }
  }

  // The bytes of the records that carry `plain` (one record per 16 KB),
  // not sent yet.
  std::string Seal(std::string_view plain) {
    if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) <= 0) return {};
    return Take();
  }
  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool Send(std::string_view plain) { return SendRaw(Seal(plain)); }

  // Decrypted bytes until `enough` holds of them (false when the peer
  // ends or the time limit passes first).
  template <class Predicate>
  bool ReadUntil(Predicate enough) {
    char buffer[16384];
    while (!enough(plain_)) {
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        plain_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !Pull()) return false;
    }
    return true;
  }
  std::string& plain() { return plain_; }
  SSL* ssl() { return ssl_; }

  void CloseTcp() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The WebSocket upgrade of "/signaling"; true on 101.
  bool Upgrade() {
    std::string request =
        "GET /signaling HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: echo-protocol\r\n\r\n";
    if (!Send(request)) return false;
    if (!ReadUntil([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }))
      return false;
    bool ok = plain_.rfind("HTTP/1.1 101", 0) == 0;
    plain_.erase(0, plain_.find("\r\n\r\n") + 4);
    return ok;
  }

  // The payload of the next server frame (unmasked, FIN set), or nothing.
  std::optional<std::string> NextFrame() {
    std::size_t header = 0, length = 0;
    auto complete = [&](const std::string& s) {
      if (s.size() < 2) return false;
      length = static_cast<unsigned char>(s[1]) & 0x7F;
      header = 2;
      if (length == 126 || length == 127) {
        std::size_t bytes = length == 126 ? 2 : 8;
        if (s.size() < 2 + bytes) return false;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i)
          length = (length << 8) | static_cast<unsigned char>(s[2 + i]);
        header += bytes;
      }
      return s.size() >= header + length;
    };
    if (!ReadUntil(complete)) return std::nullopt;
    std::string payload = plain_.substr(header, length);
    plain_.erase(0, header + length);
    return payload;
  }

 private:
  bool Pull() {
    char buffer[16384];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    BIO_write(in_, buffer, static_cast<int>(n));
    return true;
  }
  std::string Take() {
    std::string bytes;
    char buffer[16384];
    int n;
    while ((n = BIO_read(out_, buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
  }

  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  int fd_ = -1;
  std::string plain_;
};

struct TlsServer {
  explicit TlsServer(std::size_t maxMessageSize = 51200) {
    const auto& certs = support::Certificates();
    webMeeting = std::make_shared<RecordingFeature>("wm");
    TestServerOptions options;
    options.features = {webMeeting, nullptr, nullptr};
    options.config = {{"nodeSSLCert", certs.serverCertFile}, {"nodeSSLKey", certs.serverKeyFile}};
    options.hub.maxMessageSize = maxMessageSize;
    server = std::make_unique<TestServer>(std::move(options));
    started = server->Start();
  }
  std::shared_ptr<RecordingFeature> webMeeting;
  std::unique_ptr<TestServer> server;
  common::Status started;
};

TEST(TlsStreamServer, FrameSplitAcrossRecordsArrivesWhole) {
  TlsServer tls;
  ASSERT_TRUE(tls.started.ok()) << tls.started.error().text;
  const std::string frame = ClientFrame(0x81, "split across records");
  struct Case {
    std::size_t split;  // the first record's share of the frame
    bool pause;         // the second record comes later, or in the same send
  } cases[] = {{1, true},
               {4, true},
               {frame.size() / 2, true},
               {frame.size() - 1, true},
               {frame.size() / 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.split) + (c.pause ? " paused" : " together"));
    RecordClient client;
    ASSERT_TRUE(client.Connect(tls.server->Port()));
    ASSERT_TRUE(client.Upgrade());
    std::string first = client.Seal(std::string_view(frame).substr(0, c.split));
    std::string second = client.Seal(std::string_view(frame).substr(c.split));
    if (c.pause) {
      ASSERT_TRUE(client.SendRaw(first));
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(client.SendRaw(second));
    } else {
      ASSERT_TRUE(client.SendRaw(first + second));
    }
    EXPECT_EQ(client.NextFrame(), "echo:split across records");
  }
}

// A peer whose connection ends in the middle of a record: its session (or
// request) ends, and the server serves the next client.
TEST(TlsStreamServer, PeerClosingMidRecordEndsOnlyItsConnection) {
  TlsServer tls;
  ASSERT_TRUE(tls.started.ok()) << tls.started.error().text;
  struct Case {
    bool upgraded;
    std::string plain;
  } cases[] = {{true, ClientFrame(0x81, std::string(3000, 'x'))},
               {false, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}};
  int disconnects = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upgraded ? "WebSocket" : "HTTP/1.1");
    {
      RecordClient client;
      ASSERT_TRUE(client.Connect(tls.server->Port()));
      if (c.upgraded) {
        ASSERT_TRUE(client.Upgrade());
      }
      std::string record = client.Seal(c.plain);
      ASSERT_TRUE(client.SendRaw(record.substr(0, record.size() / 2)));
      std::this_thread::sleep_for(50ms);
      client.CloseTcp();
    }
    if (c.upgraded) ++disconnects;
    EXPECT_TRUE(WaitFor([&] { return tls.webMeeting->Count("disconnect") == disconnects; }));

    RecordClient next;
    ASSERT_TRUE(next.Connect(tls.server->Port()));
    ASSERT_TRUE(next.Upgrade());
    ASSERT_TRUE(next.Send(ClientFrame(0x81, "still serving")));
    EXPECT_EQ(next.NextFrame(), "echo:still serving");
    next.CloseTcp();
    ++disconnects;
    EXPECT_TRUE(WaitFor([&] { return tls.webMeeting->Count("disconnect") == disconnects; }));
  }
}

TEST(TlsStreamServer, LargeMessagesCrossManyRecordsBothWays) {
  TlsServer tls(1024 * 1024);
  ASSERT_TRUE(tls.started.ok()) << tls.started.error().text;
  RecordClient client;
  ASSERT_TRUE(client.Connect(tls.server->Port()));
  ASSERT_TRUE(client.Upgrade());

  std::string inbound(200 * 1000, '\0');
  for (std::size_t i = 0; i < inbound.size(); ++i) inbound[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(client.Send(ClientFrame(0x81, inbound)));  // 13 records in one send
  EXPECT_EQ(client.NextFrame(), "echo:" + inbound.substr(0, 64));
  EXPECT_EQ(tls.webMeeting->LastMessage(), inbound);

  std::string outbound(300 * 1000, '\0');
  for (std::size_t i = 0; i < outbound.size(); ++i) outbound[i] = static_cast<char>('A' + i % 26);
  integratedServer::SessionPtr session = tls.webMeeting->Session(0);
  ASSERT_NE(session, nullptr);
  session->Write(outbound);
  session.reset();
  EXPECT_EQ(client.NextFrame(), outbound);
}

// TLS 1.3 key updates the peer asks for (OpenSSL answers them from inside
// the read that meets them and the next write): the session goes on.
TEST(TlsStreamServer, PeerKeyUpdatesAreFollowed) {
  TlsServer tls;
  ASSERT_TRUE(tls.started.ok()) << tls.started.error().text;
  RecordClient client;
  ASSERT_TRUE(client.Connect(tls.server->Port()));
  ASSERT_TRUE(client.Upgrade());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(SSL_key_update(client.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    std::string text = "after key update " + std::to_string(i);
    ASSERT_TRUE(client.Send(ClientFrame(0x81, text)));  // the KeyUpdate goes first
    EXPECT_EQ(client.NextFrame(), "echo:" + text);
  }
}

// ---- the stream on its own, against Asio's TLS client ----

class TlsStreamTest : public ::testing::Test {
 protected:
  using Client = asio::ssl::stream<asio::ip::tcp::socket>;

  void SetUp() override { Connect(); }

  // A fresh connection, handshaken on both ends.
  void Connect() {
    const auto& certs = support::Certificates();
    auto pair = common::tls::LoadKeyPair(certs.serverCertFile, certs.serverKeyFile);
    ASSERT_TRUE(pair.ok());
    auto made = common::tls::MakeServerContext(*pair);
    ASSERT_TRUE(made.ok());
    serverContext_ = *made;
    clientContext_.set_verify_mode(asio::ssl::verify_none);

    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    client_ = std::make_unique<Client>(io_, clientContext_);
    client_->next_layer().connect(acceptor.local_endpoint());
    server_ = std::make_unique<TlsStream>(acceptor.accept(), *serverContext_);
    error_code serverError, clientError;
    server_->async_handshake(asio::ssl::stream_base::server,
                             [&](error_code ec) { serverError = ec; });
    client_->async_handshake(asio::ssl::stream_base::client,
                             [&](error_code ec) { clientError = ec; });
    common::RunFor(io_, 20s);
    io_.restart();
    ASSERT_FALSE(serverError) << serverError.message();
    ASSERT_FALSE(clientError) << clientError.message();
  }

  // Runs the coroutine to its end (20 s at most).
  void Run(asio::awaitable<void> body) {
    bool done = false;
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr) { done = true; });
    common::RunFor(io_, 20s);
    io_.restart();
    EXPECT_TRUE(done);
  }

  asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    asio::steady_timer timer(io_, d);
    co_await timer.async_wait(kAsTuple);
  }

  asio::io_context io_;
  std::shared_ptr<asio::ssl::context> serverContext_;
  asio::ssl::context clientContext_{asio::ssl::context::tls_client};
  std::unique_ptr<Client> client_;
  std::unique_ptr<TlsStream> server_;
};

// A cancelled read loses nothing; closing the socket ends a pending read,
// and later operations fail without touching the descriptor.
TEST_F(TlsStreamTest, CancelledReadLosesNothingAndCloseEndsPendingOperations) {
  Run([&]() -> asio::awaitable<void> {
    char buffer[64];
    asio::cancellation_signal cancel;
    error_code readError;
    bool ended = false;
    auto token = asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec, std::size_t) {
      readError = ec;
      ended = true;
    });
    server_->async_read_some(asio::buffer(buffer), token);
    co_await Sleep(20ms);
    cancel.emit(asio::cancellation_type::partial);
    co_await Sleep(20ms);
    EXPECT_TRUE(ended);
    EXPECT_EQ(readError, asio::error::operation_aborted);

    co_await asio::async_write(*client_, asio::buffer("after", 5), kAsTuple);
    auto [ec, n] = co_await server_->async_read_some(asio::buffer(buffer), kAsTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buffer, n), "after");

    ended = false;
    server_->async_read_some(asio::buffer(buffer), [&](error_code e, std::size_t) {
      readError = e;
      ended = true;
    });
    co_await Sleep(20ms);
    server_->next_layer().close();
    co_await Sleep(20ms);
    EXPECT_TRUE(ended);
    EXPECT_EQ(readError, asio::error::operation_aborted);

    auto [readAfter, r] = co_await server_->async_read_some(asio::buffer(buffer), kAsTuple);
    EXPECT_EQ(readAfter, asio::error::bad_descriptor);
    auto [writeAfter, w] = co_await server_->async_write_some(asio::buffer("x", 1), kAsTuple);
    EXPECT_EQ(writeAfter, asio::error::bad_descriptor);
  }());
}

// Writes larger than the socket takes wait for the peer to read, with a
// read pending beside them; gathered buffers arrive whole and in order.
TEST_F(TlsStreamTest, WritesThatWaitForThePeerArriveWholeBesideAPendingRead) {
  struct Shape {
    const char* name;
    std::vector<std::size_t> sizes;
  } shapes[] = {
      {"one large buffer", {12 << 20}},
      {"many small buffers", std::vector<std::size_t>(12000, 997)},
      {"a small header, a large body", {100, 12 << 20}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Connect();
    if (HasFatalFailure()) return;
    std::vector<std::string> pieces;
    std::string expected;
    for (std::size_t size : shape.sizes) {
      std::string piece(size, '\0');
      for (std::size_t i = 0; i < size; ++i)
        piece[i] = static_cast<char>('0' + (expected.size() + i) % 75);
      expected += piece;
      pieces.push_back(std::move(piece));
    }
    std::vector<asio::const_buffer> buffers;
    for (const std::string& piece : pieces) buffers.emplace_back(piece.data(), piece.size());

    // More than the peer's receive buffer holds (6 MiB at most by default)
    // and a small send buffer: the writes wait for the peer many times over.
    server_->next_layer().set_option(asio::socket_base::send_buffer_size(8192));
    Run([&]() -> asio::awaitable<void> {
      char readBuffer[64];
      std::string readText;
      bool readEnded = false;
      server_->async_read_some(asio::buffer(readBuffer), [&](error_code ec, std::size_t n) {
        if (!ec) readText.assign(readBuffer, n);
        readEnded = true;
      });
      bool writeEnded = false;
      std::size_t written = 0;
      asio::async_write(*server_, buffers, [&](error_code ec, std::size_t n) {
        EXPECT_FALSE(ec) << ec.message();
        written = n;
        writeEnded = true;
      });
      co_await Sleep(100ms);  // the writes have filled the socket by now

      std::string received(expected.size(), '\0');
      auto [ec, n] = co_await asio::async_read(*client_, asio::buffer(received), kAsTuple);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(received == expected);
      co_await asio::async_write(*client_, asio::buffer("ping", 4), kAsTuple);
      for (int i = 0; i < 100 && !(readEnded && writeEnded); ++i) co_await Sleep(10ms);
      EXPECT_EQ(readText, "ping");
      EXPECT_EQ(written, expected.size());
    }());
  }
}

// The peer's close_notify reads as eof, and the stream answers it with its
// own; a TCP close without one reads as a truncated stream.
TEST_F(TlsStreamTest, PeerCloseNotifyIsEofAndIsAnswered) {
  Run([&]() -> asio::awaitable<void> {
    bool clientDone = false;
    error_code clientError;
    client_->async_shutdown([&](error_code ec) {
      clientError = ec;
      clientDone = true;
    });
    char buffer[16];
    auto [ec, n] = co_await server_->async_read_some(asio::buffer(buffer), kAsTuple);
    EXPECT_EQ(ec, asio::error::eof);
    auto [shutdownError] = co_await server_->async_shutdown(kAsTuple);
    EXPECT_FALSE(shutdownError) << shutdownError.message();
    for (int i = 0; i < 100 && !clientDone; ++i) co_await Sleep(10ms);
    EXPECT_TRUE(clientDone);
    EXPECT_FALSE(clientError) << clientError.message();
  }());
}

TEST_F(TlsStreamTest, TcpCloseWithoutCloseNotifyIsTruncation) {
  // A FIN without close_notify (a close with unread data would send a reset).
  client_->next_layer().shutdown(asio::socket_base::shutdown_send);
  char buffer[16];
  error_code cut;
  server_->async_read_some(asio::buffer(buffer), [&](error_code ec, std::size_t) { cut = ec; });
  common::RunFor(io_, 5s);
  io_.restart();
  EXPECT_EQ(cut, asio::ssl::error::stream_truncated);
}

}  // namespace
}  // namespace testsupport
