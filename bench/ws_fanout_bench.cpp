// Loopback load generator for the WebSocket writer: many sessions, each
// receiving bursts of small text messages that the server queues all at
// once (one shared, encoded-once payload). Compares sending all waiting
// frames in one gather write with one write per frame, in the same run.
//
//   ws_fanout_bench [sessions=50] [rounds=40] [burst=200] [bytes=100]
//
// Bounded: sessions x rounds x burst messages per mode, and 120 s at most.
#include <pthread.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "common/run_for.hpp"
#include "integratedServer/feature.hpp"
#include "test_server.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Params {
  int sessions = 50, rounds = 40, burst = 200, bytes = 100;
};

// Answers each message with `burst` copies of one shared payload.
class BurstFeature : public integratedServer::Feature {
 public:
  BurstFeature(int burst, int bytes)
      : burst_(burst), payload_(integratedServer::MakeMessage(std::string(bytes, 'x'))) {}
  integratedServer::WebSocketService WebSocket() const override { return {}; }
  void OnConnect(const integratedServer::SessionPtr&) override {}
  asio::awaitable<void> OnMessage(const integratedServer::SessionPtr& session,
                                  std::string) override {
    for (int i = 0; i < burst_; ++i) session->Write(payload_);
    co_return;
  }
  asio::awaitable<void> OnDisconnect(const integratedServer::SessionPtr&) override { co_return; }

 private:
  int burst_;
  integratedServer::Message payload_;
};

asio::awaitable<void> Client(unsigned short port, Params p, long long& received, int& done) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  std::string hello =
      "GET /svwr HTTP/1.1\r\nHost: b\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(hello), asio::use_awaitable);
  asio::streambuf head;
  std::size_t n = co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::use_awaitable);
  head.consume(n);
  std::string buffer(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  std::size_t begin = 0;
  // A masked text frame "go" (mask of zeros).
  const char request[] = {char(0x81), char(0x82), 0, 0, 0, 0, 'g', 'o'};
  char chunk[65536];
  for (int round = 0; round < p.rounds; ++round) {
    co_await asio::async_write(socket, asio::buffer(request, sizeof request), asio::use_awaitable);
    int got = 0;
    while (got < p.burst) {
      // Whole frames in the buffer (server frames: unmasked, short).
      while (buffer.size() - begin >= 2) {
        std::size_t len = static_cast<unsigned char>(buffer[begin + 1]) & 0x7F;
        std::size_t header = 2;
        if (len == 126) {
          if (buffer.size() - begin < 4) break;
          len = (std::size_t(static_cast<unsigned char>(buffer[begin + 2])) << 8) |
                static_cast<unsigned char>(buffer[begin + 3]);
          header = 4;
        }
        if (buffer.size() - begin < header + len) break;
        if ((buffer[begin] & 0x0F) == 0x1) ++got;
        begin += header + len;
      }
      if (got >= p.burst) break;
      buffer.erase(0, begin);
      begin = 0;
      std::size_t read = co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      buffer.append(chunk, read);
    }
    received += got;
  }
  ++done;
}

double ThreadCpuSeconds(pthread_t thread) {
  clockid_t id;
  pthread_getcpuclockid(thread, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Figures {
  double seconds = 0, serverCpu = 0;
  long long messages = 0;
};

Figures RunMode(const Params& p, bool batch) {
  testsupport::TestServerOptions options;
  auto feature = std::make_shared<BurstFeature>(p.burst, p.bytes);
  options.features = {feature, feature, feature};
  options.hub.batchWrites = batch;
  options.threads = 1;
  testsupport::TestServer server(std::move(options));
  if (common::Status started = server.Start(); !started) {
    std::fprintf(stderr, "server: %s\n", started.error().text.c_str());
    std::exit(1);
  }
  // The server's io_context runs on the thread that called Run: find it by
  // running a probe there.
  pthread_t serverThread{};
  {
    std::promise<pthread_t> where;
    asio::post(server.server().Executor(), [&] { where.set_value(pthread_self()); });
    serverThread = where.get_future().get();
  }

  asio::io_context clients;
  long long received = 0;
  int done = 0;
  for (int i = 0; i < p.sessions; ++i)
    asio::co_spawn(clients, Client(server.port(), p, received, done), asio::detached);
  double cpu0 = ThreadCpuSeconds(serverThread);
  auto t0 = std::chrono::steady_clock::now();
  common::RunFor(clients, std::chrono::seconds(120));
  auto t1 = std::chrono::steady_clock::now();
  Figures f;
  f.serverCpu = ThreadCpuSeconds(serverThread) - cpu0;
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.messages = received;
  if (done != p.sessions)
    std::fprintf(stderr, "only %d of %d sessions finished\n", done, p.sessions);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Params p;
  if (argc > 1) p.sessions = std::atoi(argv[1]);
  if (argc > 2) p.rounds = std::atoi(argv[2]);
  if (argc > 3) p.burst = std::atoi(argv[3]);
  if (argc > 4) p.bytes = std::atoi(argv[4]);
  std::printf("sessions=%d rounds=%d burst=%d bytes=%d\n", p.sessions, p.rounds, p.burst, p.bytes);
  std::printf("%-22s %12s %14s %18s\n", "mode", "messages", "messages/s", "server CPU ns/msg");
  for (int repeat = 0; repeat < 2; ++repeat) {
    for (bool batch : {true, false}) {
      Figures f = RunMode(p, batch);
      std::printf("%-22s %12lld %14.0f %18.0f\n", batch ? "gather write" : "one write per frame",
                  f.messages, f.messages / f.seconds, f.serverCpu * 1e9 / f.messages);
    }
  }
  return 0;
}
