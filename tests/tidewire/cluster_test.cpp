// The tidewire binary as a node of a cluster: with nodeRedisURL it joins
// through the Redis server named there, is ready only while that answers,
// comes back after Redis restarts empty, and leaves no trace when it stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "binary.hpp"
#include "cluster/node.hpp"
#include "raw_socket.hpp"
#include "redis_server.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_tidewire::Installation;

// Runs the program against a password-protected Redis server that the tests can kill and start
// again, and watches it through /readyz, the tw:nodes set and its logs. The first two tests read
// the logs only once the process has ended, so that its last lines are included. The third places
// a second cluster node inside the test process and times how soon that one reports the killed
// program as gone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The condition is tested before the clock, so it runs at least once, and a success during the
// last sleep still counts.
template <class F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Url inserts this unescaped, so it may hold only characters that are valid in a URL. The tests
// also search the logs for it, so it must not occur there by chance.
const std::string kPassword = "s3cr3t-pass";

// Members are destroyed in reverse order, so the program goes before the Redis server it uses.
struct ClusterNodeProcess : ::testing::Test {
  support::RedisServer redis{{"--requirepass", kPassword}};
  Installation app;
  int port = testsupport::FreePort();

  std::string Url() const {
    return "redis://:" + kPassword + "@127.0.0.1:" + std::to_string(redis.Port()) + "/0";
  }
  std::string Readiness() {
    return testsupport::SendAndWatch(static_cast<unsigned short>(port),
                                     "GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                     5s)
        .received;
  }
  // The directory must exist by now, or the iterator throws. Files come in no fixed order, so
  // match single lines, not their sequence across files.
  std::string Logs() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(app.root() + "/bin/log"))
      all += ReadFile(entry.path().string());
    return all + app.OutputSoFar();
  }
};

TEST_F(ClusterNodeProcess, ReadyWhileRedisAnswersBackAfterItRestartsEmptyAndGoneAfterTheStop) {
  app.WriteConfig("nodePort=" + std::to_string(port) + "\nnodeRedisURL=" + Url() +
                  "\nnodeDrainSeconds=0\n");
  app.Start({});
  ASSERT_TRUE(WaitFor([&] { return Readiness().find("\"redis\":\"ok\"") != std::string::npos; }))
      << Readiness() << app.OutputSoFar();
  EXPECT_THAT(Readiness(), HasSubstr("HTTP/1.1 200 "));

  // The node's id is the only member of the node set; its key is there.
  auto members = redis.Call({"SMEMBERS", "tw:nodes"});  // NOAUTH without the password
  // This shows that the password is enforced, so a node listed in the set must have logged in with
  // it.
  EXPECT_THAT(members, HasSubstr("NOAUTH"));
  // Sends AUTH, SMEMBERS and QUIT in one go as raw RESP, where *2 counts the parts and $8 gives
  // the bytes of the next one. QUIT makes Redis close the connection after the replies.
  auto Members = [&] {
    std::string reply =
        testsupport::SendAndWatch(redis.Port(),
                                  "*2\r\n$4\r\nAUTH\r\n$" + std::to_string(kPassword.size()) +
                                      "\r\n" + kPassword +
                                      "\r\n*2\r\n$8\r\nSMEMBERS\r\n$8\r\ntw:nodes\r\n"
                                      "*1\r\n$4\r\nQUIT\r\n",
                                  2s)
            .received;
    return reply;
  };
  std::string listed = Members();
  // *1 means exactly one member and $16 an id of 16 bytes. The two headers take 4 + 5 = 9 bytes,
  // so the id starts at offset 9.
  auto at = listed.find("*1\r\n$16\r\n");
  ASSERT_NE(at, std::string::npos) << listed;
  std::string id = listed.substr(at + 9, 16);

  redis.Kill();
  ASSERT_TRUE(WaitFor([&] { return Readiness().find("HTTP/1.1 503 ") == 0; }, 10s));
  EXPECT_THAT(Readiness(), HasSubstr("\"redis\":\"redis"));
  redis.Start();
  ASSERT_TRUE(WaitFor([&] { return Readiness().find("HTTP/1.1 200 ") == 0; }, 15s)) << Readiness();
  // Redis came back empty, so the id is listed only because the node registered again, under the
  // same id as before.
  EXPECT_THAT(Members(), HasSubstr(id));

  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait().status, 0);
  // An empty array: the node took its own id out of the set while stopping.
  EXPECT_THAT(Members(), HasSubstr("*0\r\n"));
  std::string logs = Logs();
  EXPECT_THAT(logs, HasSubstr("Joined the cluster at redis://:***@127.0.0.1:"));
  EXPECT_THAT(logs, HasSubstr("Lost the connection to Redis at"));
  EXPECT_THAT(logs, HasSubstr("Connected to Redis again at"));
  EXPECT_THAT(logs, HasSubstr("Left the cluster as node " + id + "."));
  EXPECT_THAT(logs, Not(HasSubstr(kPassword)));
}

TEST_F(ClusterNodeProcess, AnUnreadableUrlStopsTheStartWithoutShowingThePassword) {
  app.WriteConfig("nodePort=" + std::to_string(port) + "\nnodeRedisURL=redis://tw:" + kPassword +
                  "@127.0.0.1:notaport/0\n");
  // Serving never begins: the process ends as on any failed start.
  auto outcome = app.Run({}, 30s);
  // Run is given 30 s; a status of -1 is read as the process not having ended by then.
  EXPECT_NE(outcome.status, -1) << "still running at the limit";
  std::string logs = Logs() + outcome.out + outcome.err;
  EXPECT_THAT(logs, HasSubstr("nodeRedisURL in rserver.conf is invalid value. nodeRedisURL is "
                              "not a redis:// URL (a bad port)"));
  EXPECT_THAT(logs, Not(HasSubstr(kPassword)));
}

TEST_F(ClusterNodeProcess, AKilledNodeIsReapedByAnotherWithinSeconds) {
  app.WriteConfig("nodePort=" + std::to_string(port) + "\nnodeRedisURL=" + Url() + "\n");
  app.Start({});
  ASSERT_TRUE(WaitFor([&] { return Readiness().find("\"redis\":\"ok\"") != std::string::npos; }))
      << app.OutputSoFar();

  // Declared before the watcher, so it is destroyed after it.
  boost::asio::io_context io;
  cluster::NodeOptions options;
  options.address = *cluster::redis::ParseUrl(Url());
  auto watcher = cluster::Node::Create(io.get_executor(), options, {}, {});
  // The callback runs on the runner thread while this thread polls `reaped`, so both take the
  // lock.
  std::mutex m;
  std::vector<std::string> reaped;
  watcher->WhenNodeGone({}, [&](std::string_view node) {
    std::lock_guard lock(m);
    reaped.emplace_back(node);
  });
  watcher->Start();
  // The 20 s cover the 1.5 s sleep and the wait of up to 15 s below, so callbacks are served
  // throughout.
  std::thread runner([&] { io.run_for(20s); });

  std::this_thread::sleep_for(1500ms);  // the watcher has seen the node alive
  // SIGKILL gives the process no chance to leave the cluster itself, so the other node has to
  // notice.
  app.Signal(SIGKILL);
  auto killed = std::chrono::steady_clock::now();
  app.Wait();
  bool seen = WaitFor(
      [&] {
        std::lock_guard lock(m);
        return !reaped.empty();
      },
      15s);
  // A key lasting 5 s and a look every second give about 6 s at worst, which leaves 1 s to spare
  // below the 7 s limit.
  auto after = std::chrono::steady_clock::now() - killed;
  // The thread is joined before the assertion, because returning early with a joinable std::thread
  // would terminate the program.
  io.stop();
  runner.join();
  ASSERT_TRUE(seen);
  // The node's key expires 5 s after its last renewal; the watcher looks
  // every second.
  EXPECT_LT(after, 7s);
  // The runner has ended, so no lock is needed; the watcher must have reported the node just once.
  EXPECT_EQ(reaped.size(), 1u);
}

}  // namespace
