/*
 * Tests a single Redis connection against real servers and one that stays silent: pipelined
 * commands, subscriptions, the password and database of a URL, and failure. The connection's
 * coroutines run on the fixture's two io threads, while the test thread blocks on futures for
 * their results. Callbacks therefore arrive on other threads than the test's, and the tests use
 * mutexes and atomics for what they share. A connection has to be opened before commands go
 * through it, and its message and close handlers are set before that.
 */
#include "cluster/redis_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "io_threads.hpp"
#include "redis_server.hpp"
#include "silent_server.hpp"

namespace cluster::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Fixture : ::testing::Test, clustertest::IoThreads {
  ~Fixture() override { Stop(); }
  // Runs `step` on the pool; its result once it is done.
  template <class T>
  std::future<std::optional<T>> Spawn(asio::awaitable<T> step) {
    // The optional gives co_spawn a result type that can be default-constructed, whatever T is.
    // The step is passed as a parameter and not captured, because the coroutine outlives this
    // lambda and keeps only its parameters.
    auto held = [](asio::awaitable<T> s) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(s);
    };
    return asio::co_spawn(io, held(std::move(step)), asio::use_future);
  }
  // Blocks until the step is done, so it belongs on the test's thread and not on the io threads
  // that have to run the step. An exception from the step is thrown again here.
  template <class T>
  T Await(asio::awaitable<T> step) {
    return *Spawn(std::move(step)).get();
  }

  // The connection is returned even when opening failed; a test that expects failure passes status
  // to see why.
  std::shared_ptr<Connection> Open(const std::string& url, common::Status* status = nullptr) {
    auto address = ParseUrl(url);
    EXPECT_TRUE(address.ok());
    auto connection = Connection::Create(io.get_executor(), *address);
    common::Status opened = Await(connection->Open(2s));
    if (status) *status = opened;
    return connection;
  }

  // For commands that must get through: a lost connection fails the test and yields an empty
  // Reply. An error answered by Redis still counts as a reply and is returned.
  Reply Call(Connection& c, std::vector<std::string> args) {
    auto reply = Await(c.Command(std::move(args)));
    EXPECT_TRUE(reply.ok()) << reply.error().text;
    return reply.ok() ? *reply : Reply{};
  }
};

TEST_F(Fixture, CommandsFromManyThreadsAreAnsweredInTheOrderEachSentThem) {
  support::RedisServer redis;
  auto c = Open(redis.Url());
  // Four senders, 500 commands each, none awaiting the one before: each
  // sender's list holds its numbers in order, and each reply is the
  // length the list had after its own push.
  std::mutex m;
  std::vector<std::vector<long long>> lengths(4);
  std::vector<std::thread> senders;
  std::atomic<int> done{0};
  // s is captured by value, since the loop goes on changing it while the thread runs.
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < 500; ++i)
        c->Send({"RPUSH", "list" + std::to_string(s), std::to_string(i)},
                [&, s](common::Result<Reply> reply) {
                  std::lock_guard lock(m);
                  // A failed command is recorded as -1, which the comparison with 1 to 500 below
                  // cannot match.
                  lengths[s].push_back(reply.ok() ? reply->integer : -1);
                  ++done;
                });
    });
  for (auto& t : senders) t.join();
  // Four senders with 500 commands each make 2000 replies.
  ASSERT_TRUE(clustertest::WaitFor([&] { return done == 2000; })) << done;
  for (int s = 0; s < 4; ++s) {
    std::vector<long long> expected(500);
    for (int i = 0; i < 500; ++i) expected[i] = i + 1;
    std::lock_guard lock(m);
    // Sorted, the lengths show that each value from 1 to 500 came back exactly once; the order of
    // the commands is checked by the list contents below.
    std::sort(lengths[s].begin(), lengths[s].end());
    EXPECT_EQ(lengths[s], expected);
    Reply list = Call(*c, {"LRANGE", "list" + std::to_string(s), "0", "-1"});
    ASSERT_EQ(list.elements.size(), 500u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(list.elements[i].Text(), std::to_string(i));
  }
  // An error reply belongs to its own command only, and the PING after it shows that the
  // connection stays usable.
  EXPECT_TRUE(Call(*c, {"NOSUCHCOMMAND"}).IsError());
  EXPECT_EQ(Call(*c, {"PING"}).Text(), "PONG");
}

TEST_F(Fixture, ASubscriberReceivesEachChannelsMessagesInOrderAndWhole) {
  support::RedisServer redis;
  auto publisher = Open(redis.Url());
  auto address = ParseUrl(redis.Url());
  auto subscriber = Connection::Create(io.get_executor(), *address);
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> received;
  // Set before opening, so the handler is in place before the first subscription.
  subscriber->SetOnMessage([&](std::string_view channel, std::string_view payload) {
    std::lock_guard lock(m);
    received.emplace_back(channel, payload);
  });
  ASSERT_TRUE(Await(subscriber->Open(2s)).ok());
  EXPECT_EQ(Call(*subscriber, {"SUBSCRIBE", "a"}).elements.at(0).Text(), "subscribe");
  // A subscription's reply has three elements: the kind, the channel, and the number of channels
  // now subscribed, which is 2 after "b".
  EXPECT_EQ(Call(*subscriber, {"SUBSCRIBE", "b"}).elements.at(2).integer, 2);

  const std::string large(50 * 1024, 'L');
  // The explicit length of 5 keeps the zero byte and the y after it. The payload also contains the
  // protocol's own line ending, so it arrives whole only if it is read by its announced length.
  const std::string binary("x\r\n\0y", 5);
  for (int i = 0; i < 300; ++i)
    publisher->SendForget({"PUBLISH", i % 2 ? "a" : "b", std::to_string(i)});
  Call(*publisher, {"PUBLISH", "a", large});
  Call(*publisher, {"PUBLISH", "b", binary});
  // Nobody subscribed to this channel, so the total stays at 300 numbered messages plus the large
  // and the binary one.
  Call(*publisher, {"PUBLISH", "other", "never"});
  clustertest::WaitFor([&] {
    std::lock_guard lock(m);
    return received.size() >= 302;
  });
  std::lock_guard lock(m);
  ASSERT_EQ(received.size(), 302u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(received[i].first, i % 2 ? "a" : "b");
    EXPECT_EQ(received[i].second, std::to_string(i));
  }
  EXPECT_EQ(received[300].second, large);
  EXPECT_EQ(received[301].second, binary);
}

TEST_F(Fixture, APasswordAndADatabaseFromTheUrl) {
  support::RedisServer redis({"--requirepass", "s3cret"});
  std::string base = "redis://:s3cret@127.0.0.1:" + std::to_string(redis.Port());
  auto c = Open(base + "/3");
  Call(*c, {"SET", "k", "v"});
  EXPECT_EQ(redis.Call({"AUTH", "s3cret"}), "+OK\r\n");
  // The spaces around the field make the match exact: db=30 would not pass for database 3.
  EXPECT_EQ(Call(*c, {"CLIENT", "INFO"}).Text().find(" db=3 ") != std::string_view::npos, true);

  common::Status status;
  Open("redis://:wrong@127.0.0.1:" + std::to_string(redis.Port()), &status);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().text.find("AUTH refused"), std::string::npos) << status.error().text;
  // The error text must not repeat the password that was refused, since such texts may be logged
  // or shown.
  EXPECT_EQ(status.error().text.find("wrong"), std::string::npos) << status.error().text;
}

TEST_F(Fixture, FailuresEndEveryWaitingCommandAndCallTheOwnerOnce) {
  // Nobody listening: refused at once.
  int port;
  {
    // The server goes away at the end of this block, which leaves a port that was just in use and
    // now has no listener.
    support::RedisServer gone;
    port = gone.Port();
  }
  common::Status status;
  Open("redis://127.0.0.1:" + std::to_string(port), &status);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().text.find("cannot connect"), std::string::npos) << status.error().text;

  // A server that never answers: the time limit of the opening.
  support::SilentServer silent;
  // The password gives the opening an AUTH to wait on, which the silent server leaves unanswered.
  auto address = ParseUrl("redis://:pw@127.0.0.1:" + std::to_string(silent.Port()));
  auto mute = Connection::Create(io.get_executor(), *address);
  auto begun = std::chrono::steady_clock::now();
  status = Await(mute->Open(300ms));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().text.find("no answer within the time limit"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);

  // The server dies while commands wait for it.
  support::RedisServer redis;
  address = ParseUrl(redis.Url());
  auto c = Connection::Create(io.get_executor(), *address);
  std::atomic<int> closed{0};
  c->SetOnClosed([&](const common::Error&) { ++closed; });
  ASSERT_TRUE(Await(c->Open(2s)).ok());
  // BLPOP with a timeout of 0 waits without limit on a missing list, so only the loss of the
  // connection can end it. It is spawned and not awaited because this thread still has to kill the
  // server.
  auto blocked = Spawn(c->Command({"BLPOP", "nothing", "0"}));
  // Lets the command reach the server, so that the kill meets one that is already waiting.
  std::this_thread::sleep_for(100ms);
  redis.Kill();
  auto reply = blocked.get();
  ASSERT_FALSE(reply->ok());
  // A command sent after the loss fails as well instead of waiting for a reply.
  auto after = Await(c->Command({"PING"}));
  EXPECT_FALSE(after.ok());
  std::this_thread::sleep_for(50ms);
  // The waiting command and the later one both failed, yet the owner heard of the loss a single
  // time.
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace cluster::redis
