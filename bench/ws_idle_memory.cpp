// Idle WebSocket sessions: the server's resident memory per session and the
// rate of upgrades. For each server (the integrated server plain and TLS, a
// minimal Beast echo server) it starts ws_idle_server in a process of its
// own, reads VmRSS from /proc/<pid>/status, opens N WebSocket sessions
// ("/signaling", "echo-protocol") that then stay idle, reads VmRSS again and
// prints (after - before) / N, with the upgrade rate and the server's CPU
// time per upgrade (utime + stime from /proc/<pid>/stat, so the figure
// holds on a shared machine). Each row is bounded in time.
//
// The "joined" row runs webmeeting_server (the real web meeting, every
// "connect" admitted) instead: each session sends "connect" into a meeting of
// ten members and waits for its answer before it goes idle.
//
//   ws_idle_memory [--sessions 10000] [--seconds 60] [--parallel 64] [--server <path>]
//                  [--meeting-server <path>]
//                  [--only <text>]   (only the rows whose name holds <text>, e.g. TLS)
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/run_for.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using wsbench::Conn;
using wsbench::ServerProcess;
using wsbench::TlsConn;

struct Run {
  int wanted = 0;
  int started = 0;  // sessions begun
  int opened = 0;   // upgrades answered with 101
  int failed = 0;
  Clock::time_point deadline;
  Clock::time_point lastUpgrade;
};

// Keeps a read pending so that pings are answered while idle.
template <class Client>
asio::awaitable<void> Idle(std::shared_ptr<Client> client) {
  co_await client->ReadLoop();
}

// Sends "connect" into meeting index / 10 (the first of ten as chair) and
// reads until its answer comes.
template <class Client>
asio::awaitable<bool> Join(Client& client, int index) {
  client.SendText(R"({"action":"connect","connect_id":"idle)" + std::to_string(index / 10) +
                  R"(","user_id":"u)" + std::to_string(index) + R"(","role":")" +
                  (index % 10 == 0 ? "chair" : "normal") +
                  R"(","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})");
  for (;;) {
    std::optional<std::string> frame = co_await client.ReadText();
    if (!frame) co_return false;
    if (frame->find(R"("type":"connect")") == std::string::npos) continue;
    co_return frame->find(R"("result":"ok")") != std::string::npos;
  }
}

// `Client` is Conn or TlsConn.
template <class Client>
asio::awaitable<void> Worker(Run& run, asio::io_context& io, unsigned short port,
                             asio::ssl::context& tls, std::vector<std::shared_ptr<void>>& keep,
                             bool join) {
  while (run.started < run.wanted && Clock::now() < run.deadline) {
    int index = run.started++;
    std::shared_ptr<Client> client;
    if constexpr (Client::kTls)
      client = std::make_shared<Client>(io, tls);
    else
      client = std::make_shared<Client>(io);
    client->SetReadSize(4096);  // many idle sessions: a small buffer each
    if (!co_await client->Open(port, "/signaling") || (join && !co_await Join(*client, index))) {
      ++run.failed;
      continue;
    }
    ++run.opened;
    run.lastUpgrade = Clock::now();
    keep.push_back(client);
    asio::co_spawn(io, Idle(client), asio::detached);
  }
}

struct Row {
  std::string name;
  int opened = 0, failed = 0;
  long before = 0, after = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // the server's, while the sessions opened
};

Row Measure(const std::string& serverPath, const std::string& name,
            const std::vector<std::string>& args, bool tls, bool join, int sessions, int seconds,
            int parallel) {
  Row row{name};
  ServerProcess server;
  if (!server.Start(serverPath, "", args)) {
    std::fprintf(stderr, "%s: the server did not start\n", name.c_str());
    return row;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  row.before = server.StatusKb("VmRSS");
  const double cpuBefore = server.CpuSeconds();

  asio::io_context io(1);
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);  // the server's memory is measured, not trust
  Run run;
  run.wanted = sessions;
  run.deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::shared_ptr<void>> keep;
  keep.reserve(sessions);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < parallel; ++i) {
    if (tls)
      asio::co_spawn(io, Worker<TlsConn>(run, io, server.port, context, keep, join),
                     asio::detached);
    else
      asio::co_spawn(io, Worker<Conn>(run, io, server.port, context, keep, join), asio::detached);
  }
  // Runs until every session is open (the readers stay pending) or the time is up.
  while (Clock::now() < run.deadline && run.opened + run.failed < sessions)
    common::RunFor(io, std::chrono::milliseconds(100));
  row.seconds = std::chrono::duration<double>(run.lastUpgrade - start).count();
  row.cpuSeconds = server.CpuSeconds() - cpuBefore;
  // Let the server settle, answering whatever it sends meanwhile.
  common::RunFor(io, std::chrono::seconds(2));
  row.after = server.StatusKb("VmRSS");
  row.opened = run.opened;
  row.failed = run.failed;
  server.Stop();  // the server goes first so the clients' closes cost nothing here
  io.stop();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 10000, seconds = 60, parallel = 64;
  std::string only;
  std::string dir = std::string(argv[0]);
  dir = dir.substr(0, dir.rfind('/') + 1);
  std::string serverPath = dir + "ws_idle_server";
  std::string meetingServerPath = dir + "webmeeting_server";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--sessions")
      sessions = std::atoi(argv[i + 1]);
    else if (flag == "--seconds")
      seconds = std::atoi(argv[i + 1]);
    else if (flag == "--parallel")
      parallel = std::atoi(argv[i + 1]);
    else if (flag == "--server")
      serverPath = argv[i + 1];
    else if (flag == "--only")
      only = argv[i + 1];
    else if (flag == "--meeting-server")
      meetingServerPath = argv[i + 1];
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
  signal(SIGPIPE, SIG_IGN);

  std::printf(
      "| server | sessions open | failed | RSS before (KiB) | RSS after (KiB) | per session "
      "(bytes) | upgrades/s | upgrades per server CPU-second |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  struct Server {
    std::string name;
    const std::string& path;
    std::vector<std::string> args;
    bool tls;
    bool join;
  } servers[] = {
      {"tidewire plain", serverPath, {"tidewire", "plain"}, false, false},
      {"tidewire TLS", serverPath, {"tidewire", "tls"}, true, false},
      {"Beast echo plain", serverPath, {"beast"}, false, false},
      {"web meeting plain, joined", meetingServerPath, {}, false, true},
  };
  for (const auto& s : servers) {
    if (s.name.find(only) == std::string::npos) continue;
    Row row = Measure(s.path, s.name, s.args, s.tls, s.join, sessions, seconds, parallel);
    double perSession = row.opened ? (row.after - row.before) * 1024.0 / row.opened : 0;
    double rate = row.seconds > 0 ? row.opened / row.seconds : 0;
    double perCpu = row.cpuSeconds > 0 ? row.opened / row.cpuSeconds : 0;
    std::printf("| %s | %d | %d | %ld | %ld | %.0f | %.0f | %.0f |\n", row.name.c_str(), row.opened,
                row.failed, row.before, row.after, perSession, rate, perCpu);
    std::fflush(stdout);
  }
  return 0;
}
