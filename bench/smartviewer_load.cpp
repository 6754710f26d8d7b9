// Load generator for the smart viewer's pointer fan-out, beside the web
// meeting's video quality fan-out, against one server process
// (smartviewer_server) pinned to its own core; this process drives it over
// loopback WebSockets (pin it to another core) and reads the server's CPU
// time from /proc/<pid>/stat.
//
//   taskset -c 1 smartviewer_load --server <path to smartviewer_server>
//       [--server-cpu 0] [--sizes 100,1000] [--seconds 10]
//
// For each size N, two rows, each 1 s warm-up then --seconds measured:
//   webmeeting fanout N  N members of one meeting; the chair sends
//                        "request_video_quality", pushed to all N members.
//   smartviewer pointer N  one presenter and N attendees; the presenter
//                        sends "PresenterPointer/SEND_CHANGE_POINTER_POSITION",
//                        noticed to the N attendees.
// One broadcast in flight: the next is sent when the last receiver has the
// previous one. "deliveries" counts frames that reached a receiver; the
// latency is from send to the last receiver.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_for.hpp"
#include "server_process.hpp"
#include "signalling_payloads.hpp"
#include "ws_client.hpp"

namespace {

namespace asio = boost::asio;
using wsbench::Clock;
using wsbench::Conn;
using wsbench::NowNs;
using wsbench::OwnCpuSeconds;
using wsbench::ServerProcess;

struct Params {
  std::string server;
  int serverCpu = 0;
  std::vector<int> sizes = {100, 1000};
  double seconds = 10;
};

// One line of the result table. Deliveries, wall and the CPU times (in seconds) cover the measured
// window; dropped counts from the row's first broadcast, warm-up included; p50 and p99 are in
// microseconds.
struct Row {
  std::string name;
  long long deliveries = 0, dropped = 0;
  double wall = 0, serverCpu = 0, clientCpu = 0, p50 = 0, p99 = 0;
};

// Runs the rows one after another as a closed loop: send_ sends a broadcast, the receivers' text
// handlers call Deliver, and the last delivery calls send_ again. A row sets receivers_ and,
// through Start, send_ before it awaits Measure, which needs both.
class Bench {
 public:
  Bench(asio::io_context& io, Params p, ServerProcess& server)
      : io_(io), p_(std::move(p)), server_(server) {}

  asio::awaitable<void> Run() {
    for (int n : p_.sizes) {
      rows_.push_back(co_await WebMeeting(n));
      rows_.push_back(co_await SmartViewer(n));
    }
    done_ = true;
  }
  const std::vector<Row>& rows() const { return rows_; }
  bool done() const { return done_; }

 private:
  // std::exit does not destroy main's local variables, so the server is stopped by hand before it.
  [[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    server_.Stop();
    std::exit(1);
  }
  asio::awaitable<void> Sleep(int ms) {
    asio::steady_timer timer(io_);
    timer.expires_after(std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Polls about once a millisecond and leaves the time between to the io_context, where the read
  // loops change what pred looks at. pred is tested before the clock, so a condition that already
  // holds returns true without a wait; false means the time ran out.
  template <class Pred>
  asio::awaitable<bool> WaitFor(Pred pred, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (Clock::now() > end) co_return false;
      co_await Sleep(1);
    }
    co_return true;
  }

  // ---- one broadcast in flight

  struct Broadcast {
    long long sentAt = 0, lastAt = 0;
    int got = 0;
  };
  // seq is the broadcast's index in broadcasts_. Number gives -1 for a frame without one, and the
  // range check drops it. With 100 receivers the 100th delivery sends the next broadcast; if one
  // is lost, the chain stands still and the row's dropped count shows it. send_ may grow the
  // vector and move its elements, so b must not be used after it.
  void Deliver(long long seq) {
    if (seq < 0 || seq >= static_cast<long long>(broadcasts_.size())) return;
    ++received_;
    Broadcast& b = broadcasts_[seq];
    b.lastAt = NowNs();
    if (++b.got == receivers_ && running_) send_();
  }
  // Prepares send_ without sending; Measure sends the first frame. The new record's index is the
  // number put in the frame, so the record is added before the text goes out. The time is taken
  // before the frame is built, which makes building it part of the latency. from is kept as a bare
  // pointer and must outlive Measure.
  void Start(std::function<std::string(long long seq)> frame, Conn* from) {
    send_ = [this, frame = std::move(frame), from] {
      long long seq = static_cast<long long>(broadcasts_.size());
      broadcasts_.push_back({NowNs(), 0, 0});
      from->SendText(frame(seq));
    };
  }

  asio::awaitable<Row> Measure(std::string name) {
    std::fprintf(stderr, "  %s started\n", name.c_str());
    Row row;
    row.name = std::move(name);
    broadcasts_.clear();
    received_ = 0;
    running_ = true;
    send_();
    co_await Sleep(1000);
    // Latency samples start here: a broadcast still in flight at the end of the warm-up gives
    // none, though its remaining deliveries count in the window.
    std::size_t first = broadcasts_.size();
    auto t0 = Clock::now();
    double s0 = server_.CpuSeconds(), c0 = OwnCpuSeconds();
    long long r0 = received_;
    co_await Sleep(static_cast<int>(p_.seconds * 1000));
    row.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    row.serverCpu = server_.CpuSeconds() - s0;
    row.clientCpu = OwnCpuSeconds() - c0;
    row.deliveries = received_ - r0;
    std::size_t last = broadcasts_.size();
    running_ = false;
    // Counts from the row's first broadcast, as received_ does. The wait lets the last broadcast
    // reach its receivers before what is still absent is called dropped.
    long long expected = static_cast<long long>(broadcasts_.size()) * receivers_;
    co_await WaitFor([&] { return received_ >= expected; }, 5000);
    row.dropped = expected - received_;
    std::vector<long long> samples;
    // A broadcast that missed a receiver has no true end time and gives no sample.
    for (std::size_t i = first; i < last; ++i)
      if (broadcasts_[i].got == receivers_)
        samples.push_back(broadcasts_[i].lastAt - broadcasts_[i].sentAt);
    std::sort(samples.begin(), samples.end());
    // Takes the sample at index q * count, rounded down and held to the last one: with 5 samples,
    // 0.5 gives index 2, the middle one, and 0.99 gives index 4. Nanoseconds become microseconds.
    auto pct = [&](double q) {
      if (samples.empty()) return 0.0;
      return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))] / 1e3;
    };
    row.p50 = pct(0.5);
    row.p99 = pct(0.99);
    std::fprintf(stderr, "  %s done\n", row.name.c_str());
    co_return row;
  }

  // Reads the digits right after key: in {"x":17,"y":0.5} the key "x": gives 17. strtoll does not
  // know where the view ends, so a character that is not a digit has to follow the number inside
  // the frame. -1 if the key is absent.
  static long long Number(std::string_view frame, std::string_view key) {
    auto at = frame.find(key);
    if (at == std::string_view::npos) return -1;
    return std::strtoll(frame.data() + at + key.size(), nullptr, 10);
  }

  // ---- web meeting: N members, the chair asks for a video quality

  asio::awaitable<Row> WebMeeting(int n) {
    std::vector<std::unique_ptr<Conn>> conns;
    int connected = 0;
    const std::string room = "wm-" + std::to_string(n);
    for (int i = 0; i < n; ++i) {
      auto conn = std::make_unique<Conn>(io_);
      if (!co_await conn->Open(server_.port, "/signaling")) Fail("open " + room);
      conn->OnText([this, &connected](std::string_view frame) {
        if (frame.starts_with(R"({"type":"receive_push","data":{)")) {
          Deliver(Number(frame, R"("seq":")"));
        } else if (frame.starts_with(R"({"data":)") &&
                   frame.find(R"("type":"connect")") != std::string_view::npos) {
          ++connected;
        }
      });
      asio::co_spawn(io_, conn->ReadLoop(), asio::detached);
      conn->SendText(R"({"action":"connect","connect_id":")" + room + R"(","user_id":"u)" +
                     std::to_string(i) + R"(","role":")" + (i == 0 ? "chair" : "normal") +
                     R"(","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})");
      conns.push_back(std::move(conn));
      // Limits the connects awaiting a reply: after the 32nd request (i = 31) with no reply yet,
      // 32 - 0 is not below 32, so the next connection waits for a first reply.
      if (!co_await WaitFor([&] { return i + 1 - connected < 32; }, 30000)) Fail("connect");
    }
    if (!co_await WaitFor([&] { return connected == n; }, 60000)) Fail("connect replies");
    co_await Sleep(500);  // the members' join notices drain
    receivers_ = n;
    Start(
        [](long long seq) {
          return R"({"action":"request_video_quality","param":{"data":{"resolution":"1280x720","frameRate":"30","seq":")" +
                 std::to_string(seq) + R"("}}})";
        },
        conns[0].get());
    Row row = co_await Measure("webmeeting fanout " + std::to_string(n));
    for (auto& c : conns) c->Close();
    // Gives the detached read loops time to end before conns and connected, which their handlers
    // refer to, are destroyed with this coroutine.
    co_await Sleep(1000);
    co_return row;
  }

  // ---- smart viewer: one presenter, N attendees, pointer positions

  asio::awaitable<Row> SmartViewer(int n) {
    std::vector<std::unique_ptr<Conn>> conns;
    int authed = 0, joined = 0;
    const std::string meeting = "sv-" + std::to_string(n);
    auto join = [&](Conn& conn) {
      conn.SendText(
          R"({"type":"DocumentViewer/Meeting/SEND_MEETING_INFO","payload":{"module":"doc","id":")" +
          meeting + R"("}})");
    };
    for (int i = 0; i <= n; ++i) {
      auto conn = std::make_unique<Conn>(io_);
      if (!co_await conn->Open(server_.port, "/svwr", 0, "")) Fail("open " + meeting);
      // The pointer stays valid when conns takes over the unique_ptr, since the Conn itself does
      // not move.
      Conn* raw = conn.get();
      conn->OnText([this, &authed, &joined, raw, &join, i](std::string_view frame) {
        if (frame.starts_with(R"({"type":"PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION")")) {
          Deliver(Number(frame, R"("x":)"));
        } else if (frame == R"({"type":"RECEIVE_AUTH_INFO"})") {
          ++authed;
          // Attendees join as soon as their own auth reply arrives. The presenter's join is sent
          // by the loop below, which waits for its reply before opening the first attendee.
          if (i > 0) join(*raw);
        } else if (frame.starts_with(R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO")")) {
          ++joined;
        }
      });
      asio::co_spawn(io_, conn->ReadLoop(), asio::detached);
      // "p0" has to match the presenter_id that smartviewer_server answers for a meeting.
      std::string user = i == 0 ? "p0" : "a" + std::to_string(i);
      conn->SendText(R"({"type":"SEND_AUTH_INFO","payload":{"sessionId":")" + user +
                     R"(","token":"t"}})");
      conns.push_back(std::move(conn));
      if (i == 0) {  // the presenter joins first
        if (!co_await WaitFor([&] { return authed == 1; }, 30000)) Fail("presenter auth");
        join(*raw);
        if (!co_await WaitFor([&] { return joined == 1; }, 30000)) Fail("presenter join");
      }
      if (!co_await WaitFor([&] { return i + 1 - joined < 32; }, 30000)) Fail("join");
    }
    if (!co_await WaitFor([&] { return joined == n + 1; }, 60000)) Fail("join replies");
    co_await Sleep(500);  // the presenter's "enter" notices drain
    // joined counts the presenter as well, hence n + 1 above; a broadcast is complete with the n
    // attendees.
    receivers_ = n;
    Start(
        [](long long seq) {
          // x carries the sequence number, which the handler above reads back from the notice.
          return R"({"type":"PresenterPointer/SEND_CHANGE_POINTER_POSITION","payload":{"position":{"x":)" +
                 std::to_string(seq) + R"(,"y":0.5}}})";
        },
        conns[0].get());
    Row row = co_await Measure("smartviewer pointer " + std::to_string(n));
    for (auto& c : conns) c->Close();
    co_await Sleep(1000);
    co_return row;
  }

  asio::io_context& io_;
  Params p_;
  ServerProcess& server_;
  std::vector<Broadcast> broadcasts_;
  std::function<void()> send_;
  long long received_ = 0;
  int receivers_ = 0;
  bool running_ = false, done_ = false;
  std::vector<Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  Params p;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--server") {
      p.server = value;
    } else if (key == "--server-cpu") {
      p.serverCpu = std::atoi(value);
    } else if (key == "--seconds") {
      p.seconds = std::atof(value);
    } else if (key == "--sizes") {
      // A given list replaces the default sizes; empty items are skipped, so "100,,1000" is two
      // sizes.
      p.sizes.clear();
      std::stringstream in(value);
      std::string item;
      while (std::getline(in, item, ','))
        if (!item.empty()) p.sizes.push_back(std::atoi(item.c_str()));
    } else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (p.server.empty() || p.sizes.empty() || p.seconds <= 0 || p.seconds > 60) {
    std::fprintf(stderr,
                 "usage: smartviewer_load --server <smartviewer_server> [--server-cpu 0] "
                 "[--sizes 100,1000] [--seconds 10 (at most 60)]\n");
    return 2;
  }
  rlimit limit{};
  // Each simulated client holds a socket, so the soft limit is raised to the hard one. A spawned
  // process inherits it, so this comes before the server starts.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
  signal(SIGPIPE, SIG_IGN);

  ServerProcess server;
  if (!server.Start(p.server, std::to_string(p.serverCpu))) {
    std::fprintf(stderr, "could not start %s\n", p.server.c_str());
    return 1;
  }
  std::printf("seconds=%.0f server pid %d on cpu %d\n", p.seconds, int(server.pid), p.serverCpu);
  std::fflush(stdout);

  asio::io_context io(1);
  Bench bench(io, p, server);
  // The run ends when the bench does, whatever reads are still pending.
  asio::co_spawn(io, bench.Run(), [&io](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    io.stop();
  });
  // Bounded: the whole run ends within this even if the server stalls.
  double limitSeconds = 60 + (p.seconds + 70) * 2 * p.sizes.size();
  // Two rows per size, with 70 s allowed on top of each row's measured time: the defaults give 60
  // + (10 + 70) * 2 * 2 = 380 s.
  common::RunFor(io, std::chrono::milliseconds(static_cast<long long>(limitSeconds * 1000)));
  server.Stop();
  if (!bench.done()) {
    std::fprintf(stderr, "the run did not finish within %.0f s\n", limitSeconds);
    return 1;
  }
  std::printf("\n%-24s %10s %8s %12s %12s %16s %9s %10s %10s %8s\n", "row", "deliveries", "wall s",
              "deliveries/s", "server cpu%", "per server CPU-s", "client%", "p50 us", "p99 us",
              "dropped");
  // CPU per cent is CPU seconds over wall seconds: 9 s in a 10 s window shows 90. The server's CPU
  // time comes in clock ticks, so a very short window can read 0, hence the test before the
  // division.
  for (const auto& r : bench.rows())
    std::printf("%-24s %10lld %8.2f %12.0f %12.0f %16.0f %9.0f %10.0f %10.0f %8lld\n",
                r.name.c_str(), r.deliveries, r.wall, r.deliveries / r.wall,
                100 * r.serverCpu / r.wall, r.serverCpu > 0 ? r.deliveries / r.serverCpu : 0.0,
                100 * r.clientCpu / r.wall, r.p50, r.p99, r.dropped);
  return 0;
}
