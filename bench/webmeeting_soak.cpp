// Soak benchmark of the web meeting: sessions join meetings, relay offers,
// answers and candidates to each other and leave, in waves, against
// webmeeting_server in a process of its own. Every other wave has slow
// readers mixed in: members with a small receive window that stop reading
// once they have joined while their peers keep sending to them (half the
// messages of those waves are offers to a slow reader), until the server
// ends them (write time limit) or the wave leaves.
//
//   taskset -c 1 webmeeting_soak --server <path to webmeeting_server>
//       [--server-cpu 0] [--sessions 10000] [--wave 2500] [--members 10]
//       [--relay-seconds 20] [--rate 1000] [--slow-every 10] [--slow-share 0.5]
//       [--max-seconds 180]
//
// Reported: the server's resident memory at the start, its peak (VmHWM)
// and at the end (also after malloc_trim, which tells memory still held
// from memory the allocator kept); the sessions left in the hub and in the
// web meeting's registry after each wave (0 expected); and the one-way
// relay latency between healthy members, waves without slow readers next
// to waves with them. The run stops by itself after --max-seconds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/run_for.hpp"
#include "server_process.hpp"
#include "signalling_payloads.hpp"
#include "ws_client.hpp"

namespace {

using namespace wsbench;

struct Params {
  std::string server;
  int serverCpu = 0;
  int sessions = 10000, wave = 2500, members = 10;
  double relaySeconds = 20;
  double rate = 1000;  // relayed messages per second in a wave, all senders together
  int slowEvery = 10;  // in slow waves, one member in this many stops reading
  // In slow waves, this share of the messages goes to a slow reader (offers,
  // the largest kind), so that its socket and queue fill.
  double slowShare = 0.5;
  double maxSeconds = 180;
};

// A slow reader's receive buffer: a small window fills the server's socket fast.
constexpr int kSlowReceiveBuffer = 4096;
constexpr int kJoinsInFlight = 64;

struct Member {
  std::unique_ptr<Conn> conn;
  int meeting = 0;
  std::string user, clientID;
  bool connected = false, failed = false, slow = false;
  unsigned long long turn = 0;
};

struct WaveRow {
  int index = 0, sessions = 0, slow = 0;
  double joinSeconds = 0;
  long long sentToHealthy = 0, receivedHealthy = 0, sentToSlow = 0;
  double p50 = 0, p99 = 0;
  int endedByServer = 0;  // sessions the server ended before the wave left
  std::string statsAfter;
  long rssAfterKb = 0, rssTrimmedKb = 0;
};

double Percentile(std::vector<long long> samples, double q) {
  Latencies l{std::move(samples)};
  return l.Percentile(q);
}

// The hub's live sessions from a "stats" answer, or -1.
long SessionsIn(const std::string& stats) {
  auto at = stats.find("sessions=");
  return at == std::string::npos ? -1 : std::atol(stats.c_str() + at + 9);
}

class Soak {
 public:
  Soak(asio::io_context& io, Params p, ServerProcess& server)
      : io_(io), p_(std::move(p)), server_(server), kinds_(Kinds()) {}

  asio::awaitable<void> Run() {
    int waves = (p_.sessions + p_.wave - 1) / p_.wave;
    for (int w = 0; w < waves; ++w) {
      int count = std::min(p_.wave, p_.sessions - w * p_.wave);
      count -= count % p_.members;
      if (count == 0) break;
      co_await RunWave(w, count, p_.slowEvery > 0 && w % 2 == 1);
    }
    done_ = true;
  }

  bool done() const { return done_; }
  const std::vector<WaveRow>& rows() const { return rows_; }
  const std::vector<long long>& samples(bool slowWaves) const {
    return slowWaves ? slowSamples_ : calmSamples_;
  }

 private:
  asio::awaitable<void> Sleep(int ms) {
    asio::steady_timer timer(io_, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  }

  asio::awaitable<bool> WaitFor(const std::function<bool()>& done, int ms, int poll = 5) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (Clock::now() > end) co_return false;
      co_await Sleep(poll);
    }
    co_return true;
  }

  asio::awaitable<void> JoinOne(Member* m, std::string prefix, int indexInMeeting) {
    m->conn = std::make_unique<Conn>(io_);
    if (!co_await m->conn->Open(server_.port, "/signaling", m->slow ? kSlowReceiveBuffer : 0)) {
      m->failed = true;
      co_return;
    }
    m->conn->OnText([this, m](std::string_view frame) { OnFrame(*m, frame); });
    asio::co_spawn(io_, m->conn->ReadLoop(), asio::detached);
    m->conn->SendText(R"({"action":"connect","connect_id":")" + prefix +
                      std::to_string(m->meeting) + R"(","user_id":")" + m->user + R"(","role":")" +
                      (indexInMeeting == 0 ? "chair" : "normal") +
                      R"(","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})");
    if (!co_await WaitFor([m] { return m->connected; }, 30000, 10)) m->failed = true;
  }

  void OnFrame(Member& m, std::string_view frame) {
    if (frame.starts_with(R"({"client_id":")")) {  // a relayed offer, answer or candidate
      // Only messages sent after the warm-up count.
      long long stamp = StampOf(frame);
      if (markNs_ > 0 && stamp >= markNs_) {
        ++received_;
        samples_.push_back(NowNs() - stamp);
      }
    } else if (frame.starts_with(R"({"data":)") &&
               frame.find(R"("result":"ok","type":"connect")") != std::string_view::npos) {
      m.connected = true;
    } else if (frame.starts_with(R"({"iceServers":)")) {
      auto parsed = common::json::DecodeObject(frame);
      if (parsed && parsed->contains("userIDMap") && parsed->at("userIDMap").is_object())
        for (const auto& [client, user] : parsed->at("userIDMap").as_object())
          if (user.is_string()) userIDMap_[std::string(user.as_string())] = std::string(client);
    }
  }

  // The next message from `m` to its peers in turn, or (toSlow) an offer
  // to the slow reader of its meeting.
  std::string RelayFrame(Member& m, std::vector<Member*>& peers, bool toSlow, Member*& to) {
    unsigned long long turn = m.turn++;
    const Kind* kindPtr = &kinds_[turn % kinds_.size()];
    to = peers[(turn / kinds_.size()) % peers.size()];
    if (to == &m) to = peers[(turn / kinds_.size() + 1) % peers.size()];
    if (toSlow) {
      for (Member* peer : peers)
        if (peer->slow) to = peer;
      kindPtr = &kinds_[0];
    }
    const Kind& kind = *kindPtr;
    std::string text = R"({"action":")";
    text += kind.action;
    text += R"(","client_id":")" + to->clientID + R"(","data":{"ts":")" + std::to_string(NowNs()) +
            "\"," + kind.body + "}}";
    return text;
  }

  asio::awaitable<void> RunWave(int w, int count, bool slowWave) {
    WaveRow row;
    row.index = w;
    row.sessions = count;
    std::vector<Member> members(count);
    std::string prefix = "soak-" + std::to_string(w) + "-";
    for (int i = 0; i < count; ++i) {
      members[i].meeting = i / p_.members;
      members[i].user = "w" + std::to_string(w) + "-" + std::to_string(i);
      members[i].slow = slowWave && i % p_.slowEvery == p_.slowEvery - 1;
      row.slow += members[i].slow;
    }
    std::fprintf(stderr, "wave %d: %d sessions, %d slow readers: joining\n", w, count, row.slow);

    // ---- join, kJoinsInFlight at a time
    auto joinStart = Clock::now();
    for (int i = 0; i < count; ++i) {
      co_await WaitFor([&] { return joinsInFlight_ < kJoinsInFlight; }, 60000, 1);
      ++joinsInFlight_;
      asio::co_spawn(io_, JoinOne(&members[i], prefix, i % p_.members),
                     [this](std::exception_ptr) { --joinsInFlight_; });
    }
    co_await WaitFor([&] { return joinsInFlight_ == 0; }, 60000);
    row.joinSeconds = std::chrono::duration<double>(Clock::now() - joinStart).count();
    int failed = 0;
    for (auto& m : members) failed += m.failed;
    if (failed > 0) std::fprintf(stderr, "wave %d: %d sessions failed to join\n", w, failed);

    // ---- client ids: one "get_offerable_clients" per meeting
    userIDMap_.clear();
    std::vector<std::vector<Member*>> meetings(count / p_.members);
    for (auto& m : members) meetings[m.meeting].push_back(&m);
    for (auto& meeting : meetings)
      if (!meeting[0]->failed)
        meeting[0]->conn->SendText(R"({"action":"get_offerable_clients","taskID":"t"})");
    co_await WaitFor([&] { return userIDMap_.size() >= members.size() - failed; }, 30000);
    std::vector<Member*> senders;
    for (auto& m : members) {
      auto it = userIDMap_.find(m.user);
      if (it != userIDMap_.end()) m.clientID = it->second;
      if (m.slow && m.conn) m.conn->StopReading();
      if (!m.slow && !m.failed && !m.clientID.empty()) senders.push_back(&m);
    }
    // Peers a message can go to (slow readers included).
    for (auto& meeting : meetings)
      std::erase_if(meeting, [](Member* m) { return m->failed || m->clientID.empty(); });

    // ---- relay, paced; latency taken after one second of warm-up
    std::fprintf(stderr, "wave %d: relaying\n", w);
    received_ = 0;
    markNs_ = 0;
    samples_.clear();
    long long sentToHealthy = 0, sentToSlow = 0;
    auto start = Clock::now();
    auto measureFrom = start + std::chrono::seconds(1);
    auto end = start + std::chrono::milliseconds(static_cast<long long>(p_.relaySeconds * 1000));
    long long paced = 0;
    std::size_t next = 0;
    asio::steady_timer tick(io_);
    while (!senders.empty()) {
      auto now = Clock::now();
      if (markNs_ == 0 && now >= measureFrom) markNs_ = NowNs();
      if (now >= end) break;
      long long due =
          static_cast<long long>(p_.rate * std::chrono::duration<double>(now - start).count());
      for (; paced < due; ++paced) {
        Member& from = *senders[next++ % senders.size()];
        auto& peers = meetings[from.meeting];
        if (peers.size() < 2) continue;
        bool toSlow = slowWave && sentToSlow < p_.slowShare * static_cast<double>(paced);
        Member* to = nullptr;
        std::string frame = RelayFrame(from, peers, toSlow, to);
        from.conn->SendText(frame);
        if (to->slow)
          ++sentToSlow;
        else if (markNs_ > 0)
          ++sentToHealthy;
      }
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(asio::use_awaitable);
    }
    // What is on its way to healthy members arrives within a few seconds.
    co_await WaitFor([&] { return received_ >= sentToHealthy; }, 10000);
    markNs_ = 0;
    row.sentToHealthy = sentToHealthy;
    row.sentToSlow = sentToSlow;
    row.receivedHealthy = received_;
    row.p50 = Percentile(samples_, 0.50);
    row.p99 = Percentile(samples_, 0.99);
    auto& keep = slowWave ? slowSamples_ : calmSamples_;
    keep.insert(keep.end(), samples_.begin(), samples_.end());
    long before = SessionsIn(server_.Ask("stats"));
    row.endedByServer = before < 0 ? -1 : static_cast<int>(count - failed - before);

    // ---- leave: every client hangs up
    std::fprintf(stderr, "wave %d: leaving\n", w);
    for (auto& m : members)
      if (m.conn) m.conn->Close();
    co_await WaitFor([&] { return SessionsIn(server_.Ask("stats")) == 0; }, 30000, 100);
    co_await Sleep(200);
    members.clear();
    row.statsAfter = server_.Ask("stats");
    row.rssAfterKb = server_.StatusKb("VmRSS");
    (void)server_.Ask("trim");
    row.rssTrimmedKb = server_.StatusKb("VmRSS");
    rows_.push_back(row);
  }

  asio::io_context& io_;
  Params p_;
  ServerProcess& server_;
  std::vector<Kind> kinds_;
  std::unordered_map<std::string, std::string> userIDMap_;
  bool done_ = false;
  long long markNs_ = 0;  // messages stamped from then on are measured
  long long received_ = 0;
  std::vector<long long> samples_, calmSamples_, slowSamples_;
  int joinsInFlight_ = 0;
  std::vector<WaveRow> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  Params p;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--server")
      p.server = value;
    else if (key == "--server-cpu")
      p.serverCpu = std::atoi(value);
    else if (key == "--sessions")
      p.sessions = std::atoi(value);
    else if (key == "--wave")
      p.wave = std::atoi(value);
    else if (key == "--members")
      p.members = std::atoi(value);
    else if (key == "--relay-seconds")
      p.relaySeconds = std::atof(value);
    else if (key == "--rate")
      p.rate = std::atof(value);
    else if (key == "--slow-share")
      p.slowShare = std::atof(value);
    else if (key == "--slow-every")
      p.slowEvery = std::atoi(value);
    else if (key == "--max-seconds")
      p.maxSeconds = std::atof(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (p.server.empty() || p.members < 2 || p.wave < p.members || p.sessions < p.members ||
      p.slowEvery == 1) {
    std::fprintf(stderr,
                 "usage: webmeeting_soak --server <webmeeting_server> [--server-cpu 0] "
                 "[--sessions 10000] [--wave 2500] [--members 10] [--relay-seconds 15] "
                 "[--rate 1000] [--slow-every 10] [--slow-share 0.5] [--max-seconds 180]\n");
    return 2;
  }
  // One descriptor per session here and in the server (which raises its own).
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(p.wave) + 100)
      std::fprintf(stderr, "warning: %lu descriptors for waves of %d sessions\n",
                   static_cast<unsigned long>(limit.rlim_cur), p.wave);
  }
  signal(SIGPIPE, SIG_IGN);

  ServerProcess server;
  if (!server.Start(p.server, std::to_string(p.serverCpu))) {
    std::fprintf(stderr, "could not start %s\n", p.server.c_str());
    return 1;
  }
  long baselineKb = server.StatusKb("VmRSS");
  std::printf(
      "sessions=%d wave=%d members=%d relay-seconds=%.0f rate=%.0f/s slow-every=%d "
      "server pid %d on cpu %d\n",
      p.sessions, p.wave, p.members, p.relaySeconds, p.rate, p.slowEvery, int(server.pid),
      p.serverCpu);
  std::fflush(stdout);

  asio::io_context io(1);
  Soak soak(io, p, server);
  // The run ends when the soak does, whatever reads are still pending.
  asio::co_spawn(io, soak.Run(), [&io](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    io.stop();
  });
  auto started = Clock::now();
  common::RunFor(io, std::chrono::milliseconds(static_cast<long long>(p.maxSeconds * 1000)));
  double wall = std::chrono::duration<double>(Clock::now() - started).count();

  std::printf("\n%-4s %8s %5s %6s %8s %10s %9s %8s %8s %6s %-34s %7s %8s\n", "wave", "sessions",
              "slow", "join s", "to slow", "to healthy", "delivered", "p50 ms", "p99 ms", "ended",
              "left after the wave", "RSS MB", "trimmed");
  for (const auto& r : soak.rows()) {
    std::string left = r.statsAfter.rfind("stats ", 0) == 0 ? r.statsAfter.substr(6) : r.statsAfter;
    std::printf("%-4d %8d %5d %6.1f %8lld %10lld %9lld %8.1f %8.1f %6d %-34s %7.1f %8.1f\n",
                r.index, r.sessions, r.slow, r.joinSeconds, r.sentToSlow, r.sentToHealthy,
                r.receivedHealthy, r.p50 / 1e3, r.p99 / 1e3, r.endedByServer, left.c_str(),
                r.rssAfterKb / 1024.0, r.rssTrimmedKb / 1024.0);
  }
  long peakKb = server.StatusKb("VmHWM");
  long endKb = server.StatusKb("VmRSS");
  std::string trimmed = server.Ask("trim");
  long trimmedKb = server.StatusKb("VmRSS");
  std::string stats = server.Ask("stats");
  std::printf(
      "\nhealthy relay latency, waves without slow readers: p50 %.1f ms, p99 %.1f ms "
      "(%zu samples)\n",
      Percentile(soak.samples(false), 0.5) / 1e3, Percentile(soak.samples(false), 0.99) / 1e3,
      soak.samples(false).size());
  std::printf(
      "healthy relay latency, waves with slow readers:    p50 %.1f ms, p99 %.1f ms "
      "(%zu samples)\n",
      Percentile(soak.samples(true), 0.5) / 1e3, Percentile(soak.samples(true), 0.99) / 1e3,
      soak.samples(true).size());
  std::printf(
      "server RSS: baseline %.1f MB, peak (VmHWM) %.1f MB, end %.1f MB, end after "
      "malloc_trim %.1f MB\n",
      baselineKb / 1024.0, peakKb / 1024.0, endKb / 1024.0, trimmedKb / 1024.0);
  std::printf("at the end: %s; wall %.0f s\n", stats.c_str(), wall);
  server.Stop();
  if (!soak.done()) {
    std::fprintf(stderr, "the run did not finish within %.0f s\n", p.maxSeconds);
    return 1;
  }
  return SessionsIn(stats) == 0 ? 0 : 1;
}
