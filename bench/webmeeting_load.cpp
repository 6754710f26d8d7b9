// Load generator for the web meeting signalling relay. Starts
// webmeeting_server in a process of its own pinned to one core (or the
// tidewire binary as users run it), drives it over loopback WebSockets from
// this process (pin it to another core), and takes the server's CPU time
// from /proc/<pid>/stat.
//
//   taskset -c 1 webmeeting_load --server <path to webmeeting_server>
//       [--server-cpu 0] [--server-threads 1] [--meetings 20] [--members 10]
//       [--window 4] [--seconds 10] [--fanout 10,100,1000] [--fanout-window 8]
//       [--echo 1] [--paced 1]
//   webmeeting_load --tidewire <path to tidewire> [--server-cpu 0-1] [--tls 1] ...
//
// --server-cpu is a taskset CPU list; --server-threads is webmeeting_server's
// io thread count (0: one per core). --tidewire runs the real binary with
// its default thread count (one io thread per core) on a free loopback port
// with a webhook stand-in (bench/server_process.hpp); it has no echo
// route, so the echo rows are left out. --echo 0 and --paced 0 leave out
// the echo rows and the paced (@50%) rows. --tls 1 (with --tidewire) runs
// the same rows over wss: tidewire serves with a test certificate made for
// the run (nodeSSLCert, nodeSSLKey), every member connects over TLS without
// checking it, at the protocol version the two negotiate.
//
// Rows, each bounded by --seconds of measurement (plus 1 s warm-up and at
// most 5 s to drain) and by the number of messages that fit in it:
//   echo     raw WebSocket echo through the same route, hub and session
//            writer ("/signaling?echo"): K x M sessions, the same message
//            sizes, --window messages in flight per session.
//   relay    K meetings of M members; every member sends offers (6 KB),
//            answers (3 KB) and candidates (1 KB) in turn to the other
//            members of its meeting, --window in flight (until its
//            "sent_..." reply).
//   ... @50% the same, open loop, paced at half the saturated rate: one-way
//            latency from send to arrival at the receiving member (round
//            trip for the echo). With --paced-rate the echo and relay rows
//            are paced at that many messages/s instead ("@rate"), so that
//            two builds are compared at the same load.
//   fanout N one member of a meeting of N sends "request_video_quality";
//            each is pushed to all N members. Saturated with
//            --fanout-window requests in flight (until the last member has
//            it), then paced at half that rate for the time to the last
//            receiver.
// "dropped" counts frames sent to a session that never arrived (the
// session's outgoing queue was full).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/run_for.hpp"
#include "server_process.hpp"
#include "signalling_payloads.hpp"
#include "slow_server.hpp"
#include "webhook_standin.hpp"
#include "ws_client.hpp"

namespace {

using namespace wsbench;

struct Params {
  std::string server, tidewire;
  std::string serverCpu;  // default: "0", or "0-1" for tidewire
  int serverThreads = 1;
  bool echo = true, paced = true;
  bool tls = false;  // wss to tidewire
  int meetings = 20, members = 10, window = 4;
  double seconds = 10;
  std::vector<int> fanout = {10, 100, 1000};
  int fanoutWindow = 8;
  double pacedRate = 0;  // the paced echo and relay rows: messages/s, 0 for half the saturated rate
};

// ---------------------------------------------------------------- the run

// `Connection` is Conn or TlsConn.
template <class Connection>
struct Member {
  std::unique_ptr<Connection> conn;
  int meeting = 0;
  std::string user, clientID;
  bool connected = false;
  int outstanding = 0;
  unsigned long long turn = 0;
};

struct Row {
  std::string name;
  long long messages = 0;  // relayed / echoed / delivered in the window
  double wall = 0, serverCpu = 0, clientCpu = 0;
  double p50 = -1, p99 = -1;
  long long dropped = 0;
  std::string note;
};

template <class Connection>
class Bench {
 public:
  using Member = ::Member<Connection>;

  // `tls` is the client context of every TlsConn; null for Conn.
  Bench(asio::io_context& io, Params p, ServerProcess& server, asio::ssl::context* tls = nullptr)
      : io_(io), p_(std::move(p)), server_(server), tls_(tls), kinds_(Kinds()) {}

  asio::awaitable<void> Run() {
    // ---- raw echo and relay: K x M sessions each
    int sessions = p_.meetings * p_.members;
    std::vector<Member> echo(p_.echo ? sessions : 0);
    for (int i = 0; i < int(echo.size()); ++i) {
      echo[i].conn = NewConn();
      if (!co_await echo[i].conn->Open(server_.port, "/signaling?echo")) Fail("echo open");
      Member* m = &echo[i];
      m->conn->OnText([this, m](std::string_view frame) { OnEcho(*m, frame); });
      asio::co_spawn(io_, m->conn->ReadLoop(), asio::detached);
    }
    std::vector<Member> relay(sessions);
    for (int k = 0; k < p_.meetings; ++k)
      for (int j = 0; j < p_.members; ++j) {
        Member& m = relay[k * p_.members + j];
        m.meeting = k;
        m.user = "u" + std::to_string(k) + "-" + std::to_string(j);
      }
    co_await Join(relay, 0, sessions, "bench-relay-", p_.members);
    relayMeetings_.assign(p_.meetings, {});
    for (auto& m : relay) relayMeetings_[m.meeting].push_back(&m);

    if (p_.echo) rows_.push_back(co_await Saturate("echo", echo, false));
    rows_.push_back(co_await Saturate("relay", relay, true));
    if (p_.paced) {
      // At a fixed rate when one is given, otherwise at half of each row's peak.
      std::string at = p_.pacedRate > 0 ? " @rate" : " @50%";
      if (p_.echo) {
        const Row& sat = rows_.front();
        double rate = p_.pacedRate > 0 ? p_.pacedRate : sat.messages / sat.wall / 2;
        rows_.push_back(co_await Paced("echo" + at, echo, false, rate));
      }
      const Row& sat = rows_[p_.echo ? 1 : 0];
      double rate = p_.pacedRate > 0 ? p_.pacedRate : sat.messages / sat.wall / 2;
      rows_.push_back(co_await Paced("relay" + at, relay, true, rate));
    }
    for (auto& m : echo) m.conn->Close();
    for (auto& m : relay) m.conn->Close();
    co_await Sleep(1000);

    // ---- video quality fan-out
    for (int n : p_.fanout) {
      std::vector<Member> members(n);
      for (int j = 0; j < n; ++j)
        members[j].user = "f" + std::to_string(n) + "-" + std::to_string(j);
      co_await Join(members, 0, n, "bench-fanout-" + std::to_string(n) + "-", n);
      Row sat = co_await FanOut("fanout " + std::to_string(n), members, 0);
      rows_.push_back(sat);
      if (p_.paced)
        rows_.push_back(co_await FanOut("fanout " + std::to_string(n) + " @50%", members,
                                        sat.messages / sat.wall / n / 2));
      for (auto& m : members) m.conn->Close();
      co_await Sleep(1000);
    }
    done_ = true;
  }

  const std::vector<Row>& rows() const { return rows_; }
  bool done() const { return done_; }
  // The TLS version and cipher of the first connection ("TLSv1.3
  // TLS_AES_256_GCM_SHA384"); empty for Conn.
  const std::string& negotiated() const { return negotiated_; }

 private:
  std::unique_ptr<Connection> NewConn() {
    if constexpr (Connection::kTls)
      return std::make_unique<Connection>(io_, *tls_);
    else
      return std::make_unique<Connection>(io_);
  }

  [[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    server_.Stop();
    std::exit(1);
  }

  asio::awaitable<void> Sleep(int ms) {
    asio::steady_timer timer(io_, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Waits until `done` holds or `ms` pass; false on time-out.
  asio::awaitable<bool> WaitFor(const std::function<bool()>& done, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() > end) co_return false;
      co_await Sleep(2);
    }
    co_return true;
  }

  // Opens and authenticates members [from, to) into meetings of `size`
  // ("<prefix><index>"), a few "connect"s at a time, then learns every
  // member's client id from "get_offerable_clients".
  asio::awaitable<void> Join(std::vector<Member>& members, int from, int to,
                             const std::string& prefix, int size) {
    constexpr int kInFlight = 32;
    int joined = 0;
    for (int i = from; i < to; ++i) {
      Member* m = &members[i];
      m->meeting = (i - from) / size;
      m->conn = NewConn();
      if (!co_await m->conn->Open(server_.port, "/signaling")) Fail("open " + m->user);
      if constexpr (Connection::kTls)
        if (negotiated_.empty()) negotiated_ = m->conn->Negotiated();
      m->conn->OnText([this, m](std::string_view frame) { OnMeeting(*m, frame); });
      asio::co_spawn(io_, m->conn->ReadLoop(), asio::detached);
      m->conn->SendText(R"({"action":"connect","connect_id":")" + prefix +
                        std::to_string(m->meeting) + R"(","user_id":")" + m->user +
                        R"(","role":")" + ((i - from) % size == 0 ? "chair" : "normal") +
                        R"(","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})");
      ++joined;
      if (!co_await WaitFor(
              [&] {
                int ok = 0;
                for (int j = from; j < from + joined; ++j) ok += members[j].connected;
                return joined - ok < kInFlight;
              },
              30000))
        Fail("connect replies");
    }
    if (!co_await WaitFor(
            [&] {
              for (int j = from; j < to; ++j)
                if (!members[j].connected) return false;
              return true;
            },
            60000))
      Fail("connect replies");
    // Client ids, one meeting at a time.
    for (int first = from; first < to; first += size) {
      userIDMap_.clear();
      members[first].conn->SendText(R"({"action":"get_offerable_clients","taskID":"t"})");
      if (!co_await WaitFor([&] { return !userIDMap_.empty(); }, 30000)) Fail("userIDMap");
      for (int j = first; j < std::min(to, first + size); ++j) {
        auto it = userIDMap_.find(members[j].user);
        if (it == userIDMap_.end()) Fail("no client id for " + members[j].user);
        members[j].clientID = it->second;
      }
    }
  }

  // ---- frames

  std::string EchoFrame(Member& m) {
    const Kind& kind = kinds_[m.turn++ % kinds_.size()];
    std::string text = R"({"action":")";
    text += kind.action;
    text += R"(","data":{"ts":")" + std::to_string(NowNs()) + "\"," + kind.body + "}}";
    return text;
  }

  std::string RelayFrame(Member& m) {
    auto& peers = relayMeetings_[m.meeting];
    unsigned long long turn = m.turn++;
    const Kind& kind = kinds_[turn % kinds_.size()];
    // Peers in turn, never itself.
    Member* to = peers[(turn / kinds_.size()) % peers.size()];
    if (to == &m) to = peers[(turn / kinds_.size() + 1) % peers.size()];
    std::string text = R"({"action":")";
    text += kind.action;
    text += R"(","client_id":")" + to->clientID + R"(","data":{"ts":")" + std::to_string(NowNs()) +
            "\"," + kind.body + "}}";
    return text;
  }

  void SendOne(Member& m, bool isRelay) {
    ++m.outstanding;
    ++sent_;
    m.conn->SendText(isRelay ? RelayFrame(m) : EchoFrame(m));
  }

  void OnEcho(Member& m, std::string_view frame) {
    --m.outstanding;
    ++received_;
    if (recording_) {
      long long stamp = StampOf(frame);
      if (stamp > 0) latencies_.samples.push_back(NowNs() - stamp);
    }
    if (closedLoop_) SendOne(m, false);
  }

  void OnMeeting(Member& m, std::string_view frame) {
    if (frame.starts_with(R"({"client_id":")")) {  // a relayed offer, answer or candidate
      ++received_;
      if (recording_) {
        long long stamp = StampOf(frame);
        if (stamp > 0) latencies_.samples.push_back(NowNs() - stamp);
      }
    } else if (frame.starts_with(R"({"result":"ok","type":"sent_)")) {
      --m.outstanding;
      if (closedLoop_) SendOne(m, true);
    } else if (frame.starts_with(R"({"type":"receive_push","data":{)")) {
      auto at = frame.find(R"("seq":")");
      if (at != std::string_view::npos)
        OnDelivery(std::strtoll(frame.data() + at + 7, nullptr, 10));
    } else if (frame.starts_with(R"({"data":)") &&
               frame.find(R"("result":"ok","type":"connect")") != std::string_view::npos) {
      m.connected = true;
    } else if (frame.starts_with(R"({"iceServers":)")) {
      auto parsed = common::json::DecodeObject(frame);
      if (parsed && parsed->contains("userIDMap") && parsed->at("userIDMap").is_object())
        for (const auto& [client, user] : parsed->at("userIDMap").as_object())
          if (user.is_string()) userIDMap_[std::string(user.as_string())] = std::string(client);
    } else if (frame == R"({"result":"ok","type":"push"})") {
    } else if (errors_++ < 5) {
      std::fprintf(stderr, "unexpected frame: %.*s\n",
                   int(std::min<std::size_t>(frame.size(), 200)), frame.data());
    }
  }

  // ---- rows

  void Reset() {
    sent_ = received_ = 0;
    latencies_.samples.clear();
  }

  struct Mark {
    Clock::time_point at;
    double serverCpu, clientCpu;
    long long count;
  };
  Mark Take(long long count) {
    return {Clock::now(), server_.CpuSeconds(), OwnCpuSeconds(), count};
  }
  static void Fill(Row& row, const Mark& a, const Mark& b) {
    row.wall = std::chrono::duration<double>(b.at - a.at).count();
    row.serverCpu = b.serverCpu - a.serverCpu;
    row.clientCpu = b.clientCpu - a.clientCpu;
    row.messages = b.count - a.count;
  }

  // Drains what is on its way; frames that never come were dropped.
  asio::awaitable<long long> Drain(std::vector<Member>& members, bool isRelay) {
    co_await WaitFor(
        [&] {
          if (received_ < sent_) return false;
          if (isRelay)
            for (auto& m : members)
              if (m.outstanding > 0) return false;
          return true;
        },
        5000);
    for (auto& m : members) m.outstanding = 0;
    co_return sent_ - received_;
  }

  asio::awaitable<Row> Saturate(std::string name, std::vector<Member>& members, bool isRelay) {
    Reset();
    Row row;
    row.name = std::move(name);
    std::fprintf(stderr, "  %s started\n", row.name.c_str());
    closedLoop_ = true;
    for (int w = 0; w < p_.window; ++w)
      for (auto& m : members) SendOne(m, isRelay);
    co_await Sleep(1000);
    Mark a = Take(received_);
    co_await Sleep(int(p_.seconds * 1000));
    Mark b = Take(received_);
    closedLoop_ = false;
    Fill(row, a, b);
    row.dropped = co_await Drain(members, isRelay);
    std::fprintf(stderr, "  %s done\n", row.name.c_str());
    co_return row;
  }

  asio::awaitable<Row> Paced(std::string name, std::vector<Member>& members, bool isRelay,
                             double rate) {
    Reset();
    Row row;
    row.name = std::move(name);
    std::fprintf(stderr, "  %s started\n", row.name.c_str());
    row.note = "paced at " + std::to_string(static_cast<long long>(rate)) + "/s";
    closedLoop_ = false;
    auto start = Clock::now();
    auto measureFrom = start + std::chrono::seconds(1);
    auto end = measureFrom + std::chrono::milliseconds(int(p_.seconds * 1000));
    std::size_t next = 0;
    long long paced = 0;
    Mark a{};
    bool marked = false;
    asio::steady_timer tick(io_);
    for (;;) {
      auto now = Clock::now();
      if (!marked && now >= measureFrom) {
        a = Take(received_);
        marked = recording_ = true;
      }
      if (now >= end) break;
      long long due =
          static_cast<long long>(rate * std::chrono::duration<double>(now - start).count());
      for (; paced < due; ++paced) SendOne(members[next++ % members.size()], isRelay);
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    Mark b = Take(received_);
    recording_ = false;
    Fill(row, a, b);
    row.dropped = co_await Drain(members, isRelay);
    row.p50 = latencies_.Percentile(0.50);
    row.p99 = latencies_.Percentile(0.99);
    std::fprintf(stderr, "  %s done\n", row.name.c_str());
    co_return row;
  }

  // ---- fan-out

  struct Request {
    long long sentAt = 0, lastAt = 0;
    int got = 0;
  };

  void SendRequest(Member& from) {
    long long seq = static_cast<long long>(requests_.size());
    requests_.push_back({NowNs(), 0, 0});
    ++sent_;
    from.conn->SendText(
        R"({"action":"request_video_quality","param":{"data":{"resolution":"1280x720","frameRate":"30","seq":")" +
        std::to_string(seq) + R"(","by":"bench"}}})");
  }

  void OnDelivery(long long seq) {
    if (seq < 0 || seq >= static_cast<long long>(requests_.size())) return;
    ++received_;
    Request& r = requests_[seq];
    r.lastAt = NowNs();
    if (++r.got == fanoutSize_) {
      ++complete_;
      if (closedLoop_ && fanoutFrom_) SendRequest(*fanoutFrom_);
    }
  }

  // rate 0: saturated (window in flight); otherwise paced requests/s.
  asio::awaitable<Row> FanOut(std::string name, std::vector<Member>& members, double rate) {
    Reset();
    requests_.clear();
    requests_.reserve(1 << 20);
    complete_ = 0;
    fanoutSize_ = static_cast<int>(members.size());
    fanoutFrom_ = &members[0];
    Row row;
    row.name = std::move(name);
    std::fprintf(stderr, "  %s started\n", row.name.c_str());
    auto start = Clock::now();
    auto measureFrom = start + std::chrono::seconds(1);
    auto end = measureFrom + std::chrono::milliseconds(int(p_.seconds * 1000));
    closedLoop_ = rate == 0;
    if (closedLoop_)
      for (int w = 0; w < p_.fanoutWindow; ++w) SendRequest(members[0]);
    else
      row.note = "paced at " + std::to_string(static_cast<long long>(rate)) + " requests/s";
    long long paced = 0;
    std::size_t firstMeasured = 0, lastMeasured = 0;
    Mark a{};
    bool marked = false;
    asio::steady_timer tick(io_);
    for (;;) {
      auto now = Clock::now();
      if (!marked && now >= measureFrom) {
        a = Take(received_);
        firstMeasured = requests_.size();
        marked = true;
      }
      if (now >= end) break;
      if (!closedLoop_) {
        long long due =
            static_cast<long long>(rate * std::chrono::duration<double>(now - start).count());
        for (; paced < due && requests_.size() < requests_.capacity(); ++paced)
          SendRequest(members[0]);
      }
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    Mark b = Take(received_);
    lastMeasured = requests_.size();
    closedLoop_ = false;
    Fill(row, a, b);
    long long expected = static_cast<long long>(requests_.size()) * fanoutSize_;
    co_await WaitFor([&] { return received_ >= expected; }, 5000);
    row.dropped = expected - received_;
    for (std::size_t i = firstMeasured; i < lastMeasured; ++i)
      if (requests_[i].got == fanoutSize_)
        latencies_.samples.push_back(requests_[i].lastAt - requests_[i].sentAt);
    row.p50 = latencies_.Percentile(0.50);
    row.p99 = latencies_.Percentile(0.99);
    fanoutFrom_ = nullptr;
    std::fprintf(stderr, "  %s done\n", row.name.c_str());
    co_return row;
  }

  asio::io_context& io_;
  Params p_;
  ServerProcess& server_;
  asio::ssl::context* tls_;
  std::string negotiated_;
  std::vector<Kind> kinds_;
  std::vector<std::vector<Member*>> relayMeetings_;
  std::unordered_map<std::string, std::string> userIDMap_;
  bool closedLoop_ = false, recording_ = false, done_ = false;
  long long sent_ = 0, received_ = 0, complete_ = 0, errors_ = 0;
  Latencies latencies_;
  std::vector<Request> requests_;
  int fanoutSize_ = 0;
  Member* fanoutFrom_ = nullptr;
  std::vector<Row> rows_;
};

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  return out;
}

// Runs the rows against the started server with `Connection` (Conn, or
// TlsConn with the client context `tls`) and prints the table; the
// process's exit status.
template <class Connection>
int RunBench(const Params& p, ServerProcess& server, asio::ssl::context* tls) {
  pid_t pid = server.pid;
  asio::io_context io(1);
  Bench<Connection> bench(io, p, server, tls);
  // The run ends when the bench does, whatever reads are still pending.
  asio::co_spawn(io, bench.Run(), [&io](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    io.stop();
  });
  // Bounded: the whole run ends within this even if the server stalls.
  double limitSeconds = 120 + (p.seconds + 8) * (4 + 2 * p.fanout.size());
  common::RunFor(io, std::chrono::milliseconds(static_cast<long long>(limitSeconds * 1000)));
  int threads = ProcessThreads(pid);
  server.Stop();
  if (!bench.done()) {
    std::fprintf(stderr, "the run did not finish within %.0f s\n", limitSeconds);
    return 1;
  }

  const auto& rows = bench.rows();
  std::printf("\n%-20s %10s %8s %10s %12s %12s %9s %9s %9s %8s\n", "row", "messages", "wall s",
              "msgs/s", "server cpu%", "msgs/cpu-s", "client%", "p50 us", "p99 us", "dropped");
  for (const auto& r : rows) {
    std::printf("%-20s %10lld %8.2f %10.0f %12.0f %12.0f %9.0f", r.name.c_str(), r.messages, r.wall,
                r.messages / r.wall, 100 * r.serverCpu / r.wall,
                r.serverCpu > 0 ? r.messages / r.serverCpu : 0.0, 100 * r.clientCpu / r.wall);
    if (r.p50 >= 0)
      std::printf(" %9.0f %9.0f", r.p50, r.p99);
    else
      std::printf(" %9s %9s", "-", "-");
    std::printf(" %8lld  %s\n", r.dropped, r.note.c_str());
  }
  if (p.echo)
    std::printf(
        "\nrelay / echo messages per server CPU-second: %.0f%%\n",
        100 * (rows[1].messages / rows[1].serverCpu) / (rows[0].messages / rows[0].serverCpu));
  if (!bench.negotiated().empty()) std::printf("tls: %s\n", bench.negotiated().c_str());
  std::printf("server threads at the end: %d\nload average at the end: %s\n", threads,
              LoadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Params p;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--server")
      p.server = value;
    else if (key == "--tidewire")
      p.tidewire = value;
    else if (key == "--server-cpu")
      p.serverCpu = value;
    else if (key == "--server-threads")
      p.serverThreads = std::atoi(value);
    else if (key == "--echo")
      p.echo = std::atoi(value) != 0;
    else if (key == "--paced")
      p.paced = std::atoi(value) != 0;
    else if (key == "--meetings")
      p.meetings = std::atoi(value);
    else if (key == "--members")
      p.members = std::atoi(value);
    else if (key == "--window")
      p.window = std::atoi(value);
    else if (key == "--seconds")
      p.seconds = std::atof(value);
    else if (key == "--fanout")
      p.fanout = ParseList(value);
    else if (key == "--fanout-window")
      p.fanoutWindow = std::atoi(value);
    else if (key == "--paced-rate")
      p.pacedRate = std::atof(value);
    else if (key == "--tls")
      p.tls = std::atoi(value) != 0;
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (p.server.empty() == p.tidewire.empty() || p.members < 2 || p.meetings < 1 || p.window < 1 ||
      p.fanoutWindow < 1 || (p.tls && p.tidewire.empty())) {
    std::fprintf(stderr,
                 "usage: webmeeting_load --server <webmeeting_server> | --tidewire <tidewire> "
                 "[--server-cpu 0] [--server-threads 1] [--meetings 20] [--members 10] "
                 "[--window 4] [--seconds 10] [--fanout 10,100,1000] [--fanout-window 8] "
                 "[--echo 1] [--paced 1] [--paced-rate <msgs/s>] [--tls 1 (with --tidewire)]\n");
    return 2;
  }
  if (!p.tidewire.empty()) p.echo = false;  // no echo route there
  if (p.serverCpu.empty()) p.serverCpu = p.tidewire.empty() ? "0" : "0-1";
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
  signal(SIGPIPE, SIG_IGN);

  // The web meeting webhook for tidewire: admits every "connect" ({"allowed":true}).
  std::optional<support::WebhookStandIn> webhook;
  ServerProcess server;
  bool started;
  if (p.tidewire.empty()) {
    started = server.Start(p.server, p.serverCpu, {"--threads", std::to_string(p.serverThreads)});
  } else {
    webhook.emplace();
    std::string settings;
    if (p.tls) {
      // Made for this run; the directory goes when the process ends.
      try {
        const auto& certs = support::Certificates();
        settings =
            "nodeSSLCert=" + certs.serverCertFile + "\nnodeSSLKey=" + certs.serverKeyFile + "\n";
      } catch (const std::exception& e) {
        std::fprintf(stderr, "no test certificate: %s\n", e.what());
        return 1;
      }
    }
    started = server.StartTidewire(p.tidewire, p.serverCpu, webhook->Url(), settings);
  }
  if (!started) {
    std::fprintf(stderr, "could not start %s\n",
                 p.tidewire.empty() ? p.server.c_str() : p.tidewire.c_str());
    return 1;
  }
  pid_t pid = server.pid;
  std::printf(
      "%s%s: meetings=%d members=%d window=%d seconds=%.0f fanout-window=%d server pid %d on cpu "
      "%s, %d threads\nload average at start: %s\n",
      p.tidewire.empty() ? p.server.c_str() : p.tidewire.c_str(), p.tls ? " over tls" : "",
      p.meetings, p.members, p.window, p.seconds, p.fanoutWindow, int(pid), p.serverCpu.c_str(),
      ProcessThreads(pid), LoadAverage().c_str());
  std::fflush(stdout);

  std::optional<asio::ssl::context> tls;
  if (p.tls) {
    tls.emplace(asio::ssl::context::tls_client);
    tls->set_verify_mode(asio::ssl::verify_none);  // the server's cost is measured, not trust
    return RunBench<TlsConn>(p, server, &*tls);
  }
  return RunBench<Conn>(p, server, nullptr);
}
