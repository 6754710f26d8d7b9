/*
 * Runs cluster nodes against a real redis-server and checks how they join, exchange messages,
 * survive losing Redis, leave, and notice a dead peer. The fixture creates nodes with short
 * timings on a two-thread io_context and gathers their mailbox messages and log lines in shared
 * lists. Tests register their handlers between Create and Start, then wait for an empty Failure(),
 * which stands for a joined node. Direct commands to Redis check the traces a node leaves there:
 * its id in the set tw:nodes and its expiring key tw:node:<id>.
 */
#include "cluster/node.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "io_threads.hpp"
#include "redis_server.hpp"

namespace cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using clustertest::WaitFor;

struct Fixture : ::testing::Test, clustertest::IoThreads {
  ~Fixture() override { Stop(); }
  // Handlers run on the two io threads while the test thread reads, so this guards the lists below
  // and also the lists local to single tests.
  std::mutex m;
  // Channel and payload of each message, from all nodes of a test together; only the channel tells
  // whose mailbox it was.
  std::vector<std::pair<std::string, std::string>> received;
  std::vector<std::string> logged;

  // The node is returned unstarted, so a test can still subscribe or set handlers. With a
  // heartbeat of 100ms and an expiry of 600ms, about six heartbeats fit into the life of one key.
  std::shared_ptr<Node> Create(const support::RedisServer& redis, std::size_t maxQueued = 100) {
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
    return node;
  }
  std::shared_ptr<Node> Start(const support::RedisServer& redis, std::size_t maxQueued = 100) {
    auto node = Create(redis, maxQueued);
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

TEST_F(Fixture, ANodeAnnouncesItselfRenewsItsKeyAndHearsItsMailboxAndOthersTopics) {
  support::RedisServer redis;
  std::vector<std::string> heardByA, heardByB;
  auto a = Create(redis), b = Create(redis);
  a->Subscribe("t", [&](std::string_view payload) {
    std::lock_guard lock(m);
    heardByA.emplace_back(payload);
  });
  b->Subscribe("t", [&](std::string_view payload) {
    std::lock_guard lock(m);
    heardByB.emplace_back(payload);
  });
  a->Start();
  b->Start();
  ASSERT_TRUE(WaitFor([&] { return a->Failure().empty() && b->Failure().empty(); }))
      << a->Failure();
  EXPECT_EQ(a->Id().size(), 16u);
  EXPECT_NE(a->Id(), b->Id());
  EXPECT_EQ(redis.Call({"SISMEMBER", "tw:nodes", a->Id()}), ":1\r\n");
  // Renewed well past its expiry.
  std::this_thread::sleep_for(1500ms);
  // The 1500ms pause is two and a half times the 600ms expiry, so a key written only once would be
  // gone by now.
  EXPECT_EQ(redis.Call({"EXISTS", "tw:node:" + a->Id()}), ":1\r\n");

  // A topic reaches the other node, in order, and never its publisher.
  for (int i = 0; i < 50; ++i) a->Publish("t", "m" + std::to_string(i));
  // Of these three messages only the one to b's mailbox may end up in received: the first has no
  // subscriber, and the last is foreign text on the nodes' common channel.
  a->Publish("other", "nobody listens");
  a->PublishTo(MailboxChannel(b->Id()), "to b");
  redis.Call({"PUBLISH", "tw:all", "not a topic message"});
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(m);
    return heardByB.size() == 50 && received.size() == 1;
  }));
  // The wait above ends as soon as the expected messages are in; this pause lets a stray or
  // duplicate one show itself before the exact comparisons.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(m);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(heardByB[i], "m" + std::to_string(i));
  EXPECT_TRUE(heardByA.empty());
  EXPECT_EQ(received,
            (std::vector<std::pair<std::string, std::string>>{{MailboxChannel(b->Id()), "to b"}}));
  // One joining line from each of the two nodes.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("Joined the cluster at redis://127.0.0.1:"), std::string::npos);
}

TEST_F(Fixture, RedisRestartingEmptyGetsTheNodeBackAndTheNewestQueuedMessages) {
  support::RedisServer redis;
  auto node = Start(redis, 3);
  ASSERT_TRUE(WaitFor([&] { return node->Failure().empty(); }));
  redis.Kill();
  ASSERT_TRUE(WaitFor([&] { return !node->Failure().empty(); }, 3s));
  // Away: five messages, of which the queue keeps the newest three.
  for (int i = 0; i < 5; ++i) node->PublishTo(MailboxChannel(node->Id()), std::to_string(i));
  // With room for three, "0" and "1" are pushed out and "2", "3" and "4" stay, hence two dropped.
  ASSERT_TRUE(WaitFor([&] { return node->Dropped() == 2; }));
  std::this_thread::sleep_for(500ms);  // a few failed attempts, logged once
  redis.Start();
  ASSERT_TRUE(WaitFor([&] { return node->Failure().empty(); })) << node->Failure();
  // The restarted server knows nothing of the node, so finding both traces means the node wrote
  // them again on reconnecting.
  EXPECT_EQ(redis.Call({"SISMEMBER", "tw:nodes", node->Id()}), ":1\r\n");
  EXPECT_EQ(redis.Call({"EXISTS", "tw:node:" + node->Id()}), ":1\r\n");
  // The node wrote to its own mailbox. Redis discards a message that has no subscriber, so all
  // three arrive only if the node subscribes again before it sends its queue.
  ASSERT_TRUE(WaitFor([&] { return Received() == 3; }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(received[0].second, "2");
    EXPECT_EQ(received[2].second, "4");
  }
  auto lines = Logged();
  // Joined, lost, connected again: the failed attempts in between add no lines of their own.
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
  // A heartbeat is due within 100ms and an answer may take 500ms, so the loss should show after
  // roughly 600ms, well inside this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  node->Publish("t", "kept");  // returns at once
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
  // Longer than the 200ms limit between retries, so a node still reconnecting would have
  // subscribed again. CLIENT LIST gives the last command of each connection, which makes a
  // subscriber visible as cmd=subscribe.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(redis.Call({"CLIENT", "LIST"}).find("cmd=subscribe"), std::string::npos);
}

TEST_F(Fixture, ADeadNodeIsKnownEverywhereAndReapedByExactlyOneNode) {
  support::RedisServer redis;
  std::vector<std::string> gone, reaped;
  std::vector<std::shared_ptr<Node>> nodes;
  for (int i = 0; i < 3; ++i) {
    auto node = Create(redis);
    // All three nodes report into the same two lists, so their sizes count reports across the
    // cluster.
    node->WhenNodeGone(
        [&](std::string_view dead) {
          std::lock_guard lock(m);
          gone.emplace_back(dead);
        },
        [&](std::string_view dead) {
          std::lock_guard lock(m);
          reaped.emplace_back(dead);
        });
    node->Start();
    nodes.push_back(node);
  }
  ASSERT_TRUE(WaitFor([&] {
    for (auto& n : nodes)
      if (!n->Failure().empty()) return false;
    return true;
  }));
  // A node that vanishes as a killed process does: its key stays until it
  // expires, and it never leaves.
  std::string dead = nodes[2]->Id();
  redis.Call({"CLIENT", "KILL", "SKIPME", "yes"});  // every connection, the dead one's too
  nodes[2]->Leave({});                              // as far as Redis can tell, it just stops
  // Puts back the traces that leaving may have removed, with the same 600ms expiry the nodes use,
  // so that the survivors see a key run out.
  redis.Call({"SADD", "tw:nodes", dead});
  redis.Call({"SET", "tw:node:" + dead, "0", "PX", "600"});
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(m);
    // One report from each of the two survivors.
    return gone.size() == 2;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  // Time for a second reaper to show up; without it the check for a single entry could pass too
  // early.
  std::this_thread::sleep_for(500ms);
  std::lock_guard lock(m);
  EXPECT_EQ(gone, (std::vector<std::string>{dead, dead}));
  EXPECT_EQ(reaped, std::vector<std::string>{dead});
  EXPECT_EQ(redis.Call({"SISMEMBER", "tw:nodes", dead}), ":0\r\n");
}

}  // namespace
}  // namespace cluster
