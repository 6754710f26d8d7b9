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
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_for.hpp"
#include "integratedServer/feature.hpp"
#include "test_server.hpp"
#include "ws_client.hpp"

namespace {

namespace asio = boost::asio;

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

// One session: sends "go" and counts the burst of text frames that answers
// it, `rounds` times, then closes. The last session to finish ends the run
// (the bounded run keeps a timer of its own, so it never runs out of work).
asio::awaitable<void> Client(asio::io_context& io, wsbench::Conn& conn, unsigned short port,
                             Params p, long long& received, int& done) {
  if (!co_await conn.Open(port, "/svwr", 0, "")) co_return;
  int round = 0, got = 0;
  conn.OnText([&](std::string_view) {
    if (++got < p.burst) return;
    received += got;
    got = 0;
    if (++round < p.rounds) {
      conn.SendText("go");
    } else {
      conn.Close();
      if (++done == p.sessions) io.stop();
    }
  });
  conn.SendText("go");
  co_await conn.ReadLoop();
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
    asio::post(server.Server().Executor(), [&] { where.set_value(pthread_self()); });
    serverThread = where.get_future().get();
  }

  asio::io_context clients;
  long long received = 0;
  int done = 0;
  std::vector<std::unique_ptr<wsbench::Conn>> conns;
  for (int i = 0; i < p.sessions; ++i) {
    conns.push_back(std::make_unique<wsbench::Conn>(clients));
    asio::co_spawn(clients, Client(clients, *conns.back(), server.Port(), p, received, done),
                   asio::detached);
  }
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
