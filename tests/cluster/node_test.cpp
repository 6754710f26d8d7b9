#include "cluster/node.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "redis_server.hpp"

namespace cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Fixture : ::testing::Test {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> received;
  std::vector<std::string> logged;

  Fixture() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Fixture() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  std::shared_ptr<Node> Start(const support::RedisServer& redis, std::size_t maxQueued = 100) {
    NodeOptions options;
    options.address = *redis::ParseUrl(redis.Url());
    options.heartbeat = 100ms;
    options.expiry = 600ms;
    options.answerLimit = 500ms;
    options.retryFirst = 50ms;
    options.retryMost = 200ms;
    options.maxQueued = maxQueued;
    auto node = Node::Create(
        io.get_executor(), options,
        [this](std::string_view channel, std::string_view payload) {
          std::lock_guard lock(m);
          received.emplace_back(channel, payload);
        },
        [this](const std::string& line) {
          std::lock_guard lock(m);
          logged.push_back(line);
        });
    node->Start();
    return node;
  }
  std::size_t Received() {
    std::lock_guard lock(m);
    return received.size();
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(m);
    return logged;
  }
};

TEST_F(Fixture, ANodeAnnouncesItselfRenewsItsKeyAndHearsItsChannels) {
  support::RedisServer redis;
  auto node = Start(redis);
  ASSERT_TRUE(WaitFor([&] { return node->Failure().empty(); })) << node->Failure();
  EXPECT_EQ(node->Id().size(), 16u);
  EXPECT_EQ(redis.Call({"SISMEMBER", "tw:nodes", node->Id()}), ":1\r\n");
  // Renewed well past its expiry.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(redis.Call({"EXISTS", "tw:node:" + node->Id()}), ":1\r\n");

  node->Publish(MailboxChannel(node->Id()), "to me");
  node->Publish(std::string(kAllChannel), "to all");
  redis.Call({"PUBLISH", "tw:n:other", "not mine"});
  ASSERT_TRUE(WaitFor([&] { return Received() == 2; }));
  std::lock_guard lock(m);
  EXPECT_EQ(received[0], std::make_pair(MailboxChannel(node->Id()), std::string("to me")));
  EXPECT_EQ(received[1], std::make_pair(std::string("tw:all"), std::string("to all")));
  EXPECT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Joined the cluster at redis://127.0.0.1:"), std::string::npos);
}

TEST_F(Fixture, RedisRestartingEmptyGetsTheNodeBackAndTheNewestQueuedMessages) {
  support::RedisServer redis;
  auto node = Start(redis, 3);
  ASSERT_TRUE(WaitFor([&] { return node->Failure().empty(); }));
  redis.Kill();
  ASSERT_TRUE(WaitFor([&] { return !node->Failure().empty(); }, 3s));
  // Away: five messages, of which the queue keeps the newest three.
  for (int i = 0; i < 5; ++i) node->Publish(MailboxChannel(node->Id()), std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return node->Dropped() == 2; }));
  std::this_thread::sleep_for(500ms);  // a few failed attempts, logged once
  redis.Start();
  ASSERT_TRUE(WaitFor([&] { return node->Failure().empty(); })) << node->Failure();
  EXPECT_EQ(redis.Call({"SISMEMBER", "tw:nodes", node->Id()}), ":1\r\n");
  EXPECT_EQ(redis.Call({"EXISTS", "tw:node:" + node->Id()}), ":1\r\n");
  ASSERT_TRUE(WaitFor([&] { return Received() == 3; }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(received[0].second, "2");
    EXPECT_EQ(received[2].second, "4");
  }
  auto lines = Logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("Lost the connection to Redis at"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Connected to Redis again at"), std::string::npos) << lines[2];
}

TEST_F(Fixture, ARedisThatAnswersNothingCountsAsLostAndNothingWaitsForIt) {
  support::RedisServer redis;
  auto node = Start(redis);
  ASSERT_TRUE(WaitFor([&] { return node->Failure().empty(); }));
  redis.Pause();
  auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return !node->Failure().empty(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  node->Publish("tw:all", "kept");  // returns at once
  redis.Resume();
  EXPECT_TRUE(WaitFor([&] { return node->Failure().empty(); })) << node->Failure();
}

TEST_F(Fixture, LeavingRemovesTheNodesTracesAndStopsReconnecting) {
  support::RedisServer redis;
  auto node = Start(redis);
  ASSERT_TRUE(WaitFor([&] { return node->Failure().empty(); }));
  std::promise<void> left;
  node->Leave([&] { left.set_value(); });
  ASSERT_EQ(left.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(redis.Call({"SISMEMBER", "tw:nodes", node->Id()}), ":0\r\n");
  EXPECT_EQ(redis.Call({"EXISTS", "tw:node:" + node->Id()}), ":0\r\n");
  EXPECT_EQ(node->Failure(), "left the cluster");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(redis.Call({"CLIENT", "LIST"}).find("cmd=subscribe"), std::string::npos);
}

}  // namespace
}  // namespace cluster
