// The server side of the idle-session memory benchmark (ws_idle_memory).
//
//   ws_idle_server tidewire plain|tls   the integrated server, logging stand-in features
//   ws_idle_server beast                a minimal Beast WebSocket echo server
//
// One io_context thread, 127.0.0.1, a port the system chooses. Prints
// "port <n>" once it listens and serves until standard input closes.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "slow_server.hpp"
#include "test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Blocks the caller, discarding input; end of file (0) and an error (-1) both end it.
void WaitForStdinToClose() {
  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

// One connection: the stream and its read buffer, nothing else.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket socket) : ws_(std::move(socket)) {}

  // The object must already be owned by a shared_ptr. The pending operation's handler then holds
  // the session, so a handler that returns without starting another operation frees it and closes
  // the socket.
  void Start() {
    // Set before the accept so that the handshake is timed too; a quiet peer is pinged and dropped
    // if it doesn't answer.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        // Emptied only now, as the write sends from this memory. Left in place, "ab" would come
        // back joined to the next message "c" as "abc".
        self->buffer_.consume(self->buffer_.size());
        self->Read();
      });
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

void Accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<EchoSession>(std::move(socket))->Start();
    // Re-arms after a failed accept too. The handler runs from io.run(), so the calls don't nest.
    Accept(acceptor);
  });
}

int RunBeast() {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(asio::socket_base::max_listen_connections);
  Accept(acceptor);
  // Already listening, so clients may connect before the runner thread starts. Without the flush,
  // a piped stdout would hold the line back.
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  std::thread runner([&] { io.run(); });
  WaitForStdinToClose();
  // stop() makes run() return with operations still pending; the join must come before io and
  // acceptor are destroyed.
  io.stop();
  runner.join();
  return 0;
}

int RunTidewire(bool tls) {
  testsupport::TestServerOptions options;
  options.threads = 1;
  if (tls) {
    const auto& certs = support::Certificates();
    options.config = {{"nodeSSLCert", certs.serverCertFile},
                      {"nodeSSLKey", certs.serverKeyFile},
                      {"nodeSSLCa", certs.caFile}};
  }
  testsupport::TestServer server(std::move(options));
  // On failure no port line is printed and the exit code is 1.
  if (common::Status started = server.Start(); !started) {
    std::fprintf(stderr, "server: %s\n", started.error().text.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  WaitForStdinToClose();
  (void)server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each session holds a descriptor, so the soft limit is raised to the hard one.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::string kind = argc > 1 ? argv[1] : "";
  std::string mode = argc > 2 ? argv[2] : "plain";
  if (kind == "beast") return RunBeast();
  if (kind == "tidewire") return RunTidewire(mode == "tls");
  std::fprintf(stderr, "usage: ws_idle_server tidewire plain|tls | beast\n");
  return 2;
}
