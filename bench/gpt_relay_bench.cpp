// Chat relay under a burst: N pages register on "/gpt-collaboration", then
// N chat requests (one per page's product session) are posted to
// "/gpt-content-send" at once, against a ChatGPT stand-in that answers each
// request after a delay (2 s) and a GPT link CGI stand-in that answers at
// once. Measures the time from the first post to the last notice, checks
// that every answer was stored and every notice delivered, and reads the
// server's peak RSS.
//
//   gpt_relay_bench --server build/release/bench/gpt_relay_server [--requests 1000]
//                   [--delay-ms 2000] [--timeout-s 60]
//
// The server runs in its own process (its RSS is its own); the stand-ins
// and the clients run here on one io thread each. Loopback only.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/query.hpp"
#include "gpt_standin.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using wsbench::Conn;
using wsbench::LoadAverage;
using wsbench::ServerProcess;

struct Params {
  std::string server;
  int requests = 1000;
  int delayMs = 2000;
  int timeoutS = 60;
};

// The coroutines on the client thread write the counters while the main thread polls them, so
// these are atomic. The other members are set by the main thread before the coroutines that read
// them are spawned.
struct Shared {
  tcp::endpoint server;
  std::vector<std::unique_ptr<Conn>> pages;
  std::string endpoint;  // the ChatGPT stand-in
  std::atomic<int> ready{0}, notices{0}, wrongNotices{0}, acked{0}, failures{0};
  std::atomic<long long> lastNoticeNs{0}, lastAckNs{0};
  Clock::time_point start;
  std::atomic<bool> go{false};
};

// Whole nanoseconds, so that the result fits the atomic integers in Shared. A span of 1.5 s gives
// 1500000000, which main divides by 1e9 for printing.
long long Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Raises target to value unless it already holds more. A failed exchange reloads seen, so the test
// runs again on the current number: with target 5 and value 9, if another thread stores 12 first,
// seen becomes 12 and the loop ends without overwriting it.
void Max(std::atomic<long long>& target, long long value) {
  long long seen = target.load();
  while (value > seen && !target.compare_exchange_weak(seen, value)) {
  }
}

// Page i and request i must name the same session, since that is what ties the notice to the page.
// Both build it here: 7 gives "bench session 7".
std::string SessionOf(int i) {
  return "bench session " + std::to_string(i);
}

// One page: registers under its own product session, then waits for its
// notice.
asio::awaitable<void> Page(Shared& s, int i) {
  // The reference holds for the whole coroutine, because main fills the vector before spawning any
  // page and clears it only after the client thread has been joined.
  Conn& page = *s.pages[i];
  if (!co_await page.Open(s.server.port(), "/gpt-collaboration", 0, "gpt-collaboration-protocol")) {
    ++s.failures;
    co_return;
  }
  page.SendText(R"({"action":"connect","user_id":"user)" + std::to_string(i) +
                R"(","session_id":")" + SessionOf(i) + R"("})");
  std::optional<std::string> answer = co_await page.ReadText();
  if (!answer) {
    ++s.failures;
    co_return;
  }
  if (*answer != R"({"status":"ok"})") ++s.failures;
  ++s.ready;
  // This read has no time limit of its own. A page whose notice never comes stays suspended here
  // until main passes its deadline and stops the io_context.
  std::optional<std::string> notice = co_await page.ReadText();
  if (!notice) {
    ++s.failures;
    co_return;
  }
  // Looks for the two members as text, so their order and any other members don't matter, but a
  // space after a colon would make the notice count as wrong.
  if (notice->find(R"("action":"completed_answer_from_gpt")") == std::string::npos ||
      notice->find(R"("status":"ok")") == std::string::npos)
    ++s.wrongNotices;
  ++s.notices;
  Max(s.lastNoticeNs, Since(s.start));
  page.Close();
}

// One chat request, on a connection of its own.
asio::awaitable<void> Post(Shared& s, int i) {
  try {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    co_await stream.async_connect(s.server, asio::use_awaitable);
    std::string json = R"({"data":{"url":"","session":")" + SessionOf(i) + R"(","token":"tok)" +
                       std::to_string(i) + R"(","endpoint":")" + s.endpoint +
                       R"(","access_key":"bench-key","model":"gpt-4o","messages":[)"
                       R"({"from":"user","content":"What is the answer to question )" +
                       std::to_string(i) +
                       R"(?"},{"from":"system","content":"You are a helpful assistant."}]}})";
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/gpt-content-send", 11};
    request.set(bhttp::field::host, "127.0.0.1");
    // The body has to be in place before prepare_payload, which derives Content-Length from its
    // size.
    request.body() = common::QueryEscape(json);
    request.prepare_payload();
    co_await bhttp::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    co_await bhttp::async_read(stream, buffer, response, asio::use_awaitable);
    if (response.result_int() == 200) {
      ++s.acked;
      Max(s.lastAckNs, Since(s.start));
    } else {
      ++s.failures;
    }
  } catch (const std::exception&) {
    // A failed connect, write or read throws and ends up here. With asio::detached the exception
    // would otherwise vanish uncounted, and main would wait for this request until its deadline.
    ++s.failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Params p;
  // Arguments are read as name and value pairs. An unknown name is skipped with its value, and a
  // last name without a value is ignored: "--requests 500 --delay-ms" leaves the delay at 2000.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--server")
      p.server = value;
    else if (name == "--requests")
      p.requests = std::atoi(value.c_str());
    else if (name == "--delay-ms")
      p.delayMs = std::atoi(value.c_str());
    else if (name == "--timeout-s")
      p.timeoutS = std::atoi(value.c_str());
  }
  // atoi gives 0 for text that isn't a number, so that also ends in the usage message.
  if (p.server.empty() || p.requests <= 0 || p.requests > 20000) {
    std::fprintf(stderr,
                 "usage: gpt_relay_bench --server <gpt_relay_server> [--requests N<=20000]"
                 " [--delay-ms D] [--timeout-s T]\n");
    return 2;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }

  const std::string answer =
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o",)"
      R"("usage":{"completion_tokens":9,"prompt_tokens":20,"total_tokens":29},)"
      R"("choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant",)"
      R"("content":"The answer is 42."}}]})";
  support::HttpStandIn gpt(support::ChatGptResponder(
      {.accessKey = "bench-key", .body = answer, .delay = std::chrono::milliseconds(p.delayMs)}));
  std::atomic<int> stored{0};
  support::HttpStandIn cgi([&stored](const support::RecordedRequest& r) {
    bool ok = r.method == "POST" && r.body.find("failure=off") != std::string::npos;
    // Keeps this request's own number; reading stored again below could pick up a later request's
    // count.
    int n = ++stored;
    return support::StandInAnswer{
        200, ok ? R"({"id":")" + std::to_string(n) + R"(","status":"ok"})" : R"({"status":"ng"})"};
  });

  ServerProcess server;
  if (!server.Start(p.server, "", {cgi.Url("/scripts/vcor/vcmeethook.exe")})) {
    std::fprintf(stderr, "could not start %s\n", p.server.c_str());
    return 1;
  }
  std::string loadBefore = LoadAverage();

  Shared s;
  s.server = tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port);
  s.endpoint = gpt.Url("/v1/chat/completions");
  asio::io_context io;
  // The client thread starts with nothing queued, and without this guard run() would return before
  // the first page is spawned.
  auto work = asio::make_work_guard(io);
  std::thread client([&io] { io.run(); });

  // All connections are created before any page starts, since push_back may move the vector's
  // storage while the client thread is indexing it.
  for (int i = 0; i < p.requests; ++i) s.pages.push_back(std::make_unique<Conn>(io));
  for (int i = 0; i < p.requests; ++i) asio::co_spawn(io, Page(s, i), asio::detached);
  // One deadline covers both waits: with 60 s, a registration phase of 5 s leaves 55 s for the
  // burst.
  auto deadline = Clock::now() + std::chrono::seconds(p.timeoutS);
  while (s.ready + s.failures < p.requests && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  long rssIdle = server.StatusKb("VmRSS");
  double cpuBefore = server.CpuSeconds();

  // Set before the first post is spawned, because the coroutines read this plain field without a
  // lock.
  s.start = Clock::now();
  for (int i = 0; i < p.requests; ++i) asio::co_spawn(io, Post(s, i), asio::detached);
  while (s.notices + s.failures < p.requests && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double cpu = server.CpuSeconds() - cpuBefore;
  // VmHWM is the highest RSS since the process started, so it covers registration as well as the
  // burst.
  long peak = server.StatusKb("VmHWM");
  std::string loadAfter = LoadAverage();

  std::printf("requests posted at once      %d (ChatGPT stand-in answers after %d ms)\n",
              p.requests, p.delayMs);
  std::printf("pages registered             %d\n", s.ready.load());
  std::printf("acknowledged 200             %d, last after %.3f s\n", s.acked.load(),
              s.lastAckNs / 1e9);
  std::printf("requests at ChatGPT          %zu\n", gpt.RequestCount());
  std::printf("answers stored (GPT link)    %d\n", stored.load());
  std::printf("notices delivered            %d (wrong %d), last after %.3f s\n", s.notices.load(),
              s.wrongNotices.load(), s.lastNoticeNs / 1e9);
  std::printf("failures                     %d\n", s.failures.load());
  std::printf("server RSS with pages idle   %.1f MiB\n", rssIdle / 1024.0);
  std::printf("server peak RSS (VmHWM)      %.1f MiB\n", peak / 1024.0);
  std::printf("server CPU during the burst  %.2f s\n", cpu);
  std::printf("load average before / after  %s / %s\n", loadBefore.c_str(), loadAfter.c_str());

  server.Stop();
  work.reset();
  // Needed after a timeout, when pages still waiting for a notice would keep run() from returning
  // and join() would hang.
  io.stop();
  client.join();
  // s is declared before io and so outlives it; left to the destructors, the connections would go
  // last.
  s.pages.clear();  // the sockets go before their io_context
  bool complete =
      s.notices == p.requests && stored == p.requests && s.wrongNotices == 0 && s.failures == 0;
  return complete ? 0 : 1;
}
