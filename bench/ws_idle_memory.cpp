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
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/run_for.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct ServerProcess {
  pid_t pid = -1;
  int toServer = -1;  // closing it ends the server
  unsigned short port = 0;
};

ServerProcess Spawn(const std::string& path, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  ServerProcess p;
  p.pid = fork();
  if (p.pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  p.toServer = in[1];
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.rfind("port ", 0) == 0)
    p.port = static_cast<unsigned short>(std::atoi(line.c_str() + 5));
  return p;
}

void End(ServerProcess& p) {
  if (p.toServer >= 0) close(p.toServer);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(p.pid, nullptr, WNOHANG) == p.pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(p.pid, SIGKILL);
  waitpid(p.pid, nullptr, 0);
}

// The process's user + system CPU time in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Run {
  int wanted = 0;
  int started = 0;  // sessions begun
  int opened = 0;   // upgrades answered with 101
  int failed = 0;
  Clock::time_point deadline;
  Clock::time_point lastUpgrade;
};

template <class Stream>
struct Client {
  template <class... A>
  explicit Client(A&&... a) : ws(std::forward<A>(a)...) {}
  Stream ws;
  beast::flat_buffer buffer;
};

template <class Stream>
asio::awaitable<void> Reader(std::shared_ptr<Client<Stream>> client) {
  // Keeps a read pending so that pings are answered while idle.
  try {
    for (;;) {
      co_await client->ws.async_read(client->buffer, asio::use_awaitable);
      client->buffer.consume(client->buffer.size());
    }
  } catch (const std::exception&) {
  }
}

// Sends "connect" into meeting index / 10 (the first of ten as chair) and
// reads until its answer comes.
template <class Stream>
asio::awaitable<bool> Join(Client<Stream>& client, int index) {
  std::string connect = R"({"action":"connect","connect_id":"idle)" + std::to_string(index / 10) +
                        R"(","user_id":"u)" + std::to_string(index) + R"(","role":")" +
                        (index % 10 == 0 ? "chair" : "normal") +
                        R"(","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})";
  co_await client.ws.async_write(asio::buffer(connect), asio::use_awaitable);
  for (;;) {
    co_await client.ws.async_read(client.buffer, asio::use_awaitable);
    std::string frame = beast::buffers_to_string(client.buffer.data());
    client.buffer.consume(client.buffer.size());
    if (frame.find(R"("type":"connect")") == std::string::npos) continue;
    co_return frame.find(R"("result":"ok")") != std::string::npos;
  }
}

template <class Stream>
asio::awaitable<void> Worker(Run& run, tcp::endpoint endpoint, asio::ssl::context* tls,
                             std::vector<std::shared_ptr<void>>& keep, bool join) {
  auto executor = co_await asio::this_coro::executor;
  while (run.started < run.wanted && Clock::now() < run.deadline) {
    int index = run.started++;
    std::shared_ptr<Client<Stream>> client;
    if constexpr (std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>)
      client = std::make_shared<Client<Stream>>(executor);
    else
      client = std::make_shared<Client<Stream>>(executor, *tls);
    try {
      auto& lowest = beast::get_lowest_layer(client->ws);
      lowest.expires_after(std::chrono::seconds(10));
      co_await lowest.async_connect(endpoint, asio::use_awaitable);
      if constexpr (!std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>)
        co_await client->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                         asio::use_awaitable);
      lowest.expires_never();
      client->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10),
                                                            websocket::stream_base::none(), false});
      client->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, "echo-protocol");
      }));
      co_await client->ws.async_handshake("127.0.0.1", "/signaling", asio::use_awaitable);
      if (join && !co_await Join(*client, index)) {
        ++run.failed;
        continue;
      }
      ++run.opened;
      run.lastUpgrade = Clock::now();
      keep.push_back(client);
      asio::co_spawn(executor, Reader(client), asio::detached);
    } catch (const std::exception&) {
      ++run.failed;
    }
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
  ServerProcess server = Spawn(serverPath, args);
  if (server.port == 0) {
    std::fprintf(stderr, "%s: the server did not start\n", name.c_str());
    End(server);
    return row;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  row.before = RssKiB(server.pid);
  const double cpuBefore = CpuSeconds(server.pid);

  asio::io_context io(1);
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);  // the server's memory is measured, not trust
  Run run;
  run.wanted = sessions;
  run.deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::shared_ptr<void>> keep;
  keep.reserve(sessions);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.port);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < parallel; ++i) {
    if (tls)
      asio::co_spawn(io,
                     Worker<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
                         run, endpoint, &context, keep, join),
                     asio::detached);
    else
      asio::co_spawn(
          io, Worker<websocket::stream<beast::tcp_stream>>(run, endpoint, nullptr, keep, join),
          asio::detached);
  }
  // Runs until every session is open (the readers stay pending) or the time is up.
  while (Clock::now() < run.deadline && run.opened + run.failed < sessions)
    common::RunFor(io, std::chrono::milliseconds(100));
  row.seconds = std::chrono::duration<double>(run.lastUpgrade - start).count();
  row.cpuSeconds = CpuSeconds(server.pid) - cpuBefore;
  // Let the server settle, answering whatever it sends meanwhile.
  common::RunFor(io, std::chrono::seconds(2));
  row.after = RssKiB(server.pid);
  row.opened = run.opened;
  row.failed = run.failed;
  End(server);  // the server goes first so the clients' closes cost nothing here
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
