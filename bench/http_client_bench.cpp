// Load figure of the ChatGPT client: N requests started at once through
// GptClient::Send against a loopback endpoint that answers each after 200 ms.
// The io_context runs on two threads (one per core); no request has a
// thread of its own. Compared in the same run with 100 at once and with
// requests sent one after another.
//
//   bench/http_client_bench [requests]   (default 1000)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpClient/gpt_client.hpp"
#include "httpClient/http_client.hpp"
#include "slow_server.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The client with the options of empty settings.
std::shared_ptr<httpClient::GptClient> client;

asio::awaitable<bool> One(std::string url) {
  httpClient::Request request{.method = "POST", .url = url, .body = "{}"};
  auto r = co_await client->Send(std::move(request));
  co_return r.ok() && r->status == 200;
}

struct Figures {
  double seconds = 0;
  int ok = 0;
  int peakThreads = 0;
};

// Starts `n` requests at once and waits for all.
Figures AtOnce(asio::io_context& io, const std::string& url, int n) {
  Figures f;
  auto start = Clock::now();
  std::vector<std::future<bool>> futures;
  futures.reserve(n);
  for (int i = 0; i < n; ++i) futures.push_back(asio::co_spawn(io, One(url), asio::use_future));
  f.peakThreads = ThreadCount();
  for (auto& fu : futures) f.ok += fu.get() ? 1 : 0;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// Sends `n` requests one after another.
Figures OneByOne(asio::io_context& io, const std::string& url, int n) {
  Figures f;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) f.ok += asio::co_spawn(io, One(url), asio::use_future).get() ? 1 : 0;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.peakThreads = ThreadCount();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  support::SlowServer endpoint({.delay = std::chrono::milliseconds(200)});
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  client = std::make_shared<httpClient::GptClient>(io.get_executor(), httpClient::GptOptions{});
  std::string url = endpoint.Url("/v1/chat/completions");
  OneByOne(io, url, 2);  // warm-up

  Figures sequential = OneByOne(io, url, 10);
  Figures hundred = AtOnce(io, url, 100);
  Figures all = AtOnce(io, url, requests);

  std::printf("endpoint delay 200 ms, io_context on 2 threads\n");
  std::printf("%-28s %6s %10s %12s %8s\n", "case", "ok", "wall [s]", "req/s", "threads");
  auto row = [](const char* name, int n, const Figures& f) {
    std::printf("%-28s %3d/%-3d %9.3f %12.1f %8d\n", name, f.ok, n, f.seconds, f.ok / f.seconds,
                f.peakThreads);
  };
  row("10 one after another", 10, sequential);
  row("100 at once", 100, hundred);
  std::string label = std::to_string(requests) + " at once";
  row(label.c_str(), requests, all);
  std::printf("%d one after another would take about %.1f s\n", requests,
              sequential.seconds / 10 * requests);

  client.reset();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return all.ok == requests ? 0 : 1;
}
