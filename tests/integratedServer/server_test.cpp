// The integrated server over real HTTP and WebSocket on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "config/config.hpp"
#include "raw_socket.hpp"
#include "recording_feature.hpp"
#include "test_server.hpp"
#include "ws_client.hpp"
#include "ws_frames.hpp"

namespace testsupport {
namespace {

using integratedServer::SessionPtr;
using integratedServer::WriteResult;

int CountOccurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
    ++n;
  return n;
}

// A peer that writes and never reads, as a flooding attacker does: its
// receive buffer is fixed (no autotuning), so what the server answers backs
// up into the server soon. Not smaller: a buffer of a few KiB holds only a
// handful of small segments, the kernel then drops what arrives, and the
// sender's retransmission backs off for seconds once the peer reads again.
class NonReadingPeer {
 public:
  explicit NonReadingPeer(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int small = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NonReadingPeer() { ::close(fd_); }
  NonReadingPeer(const NonReadingPeer&) = delete;
  NonReadingPeer& operator=(const NonReadingPeer&) = delete;

  // Upgrades to a WebSocket on `path`: the answer's head is the only thing
  // ever read.
  bool Upgrade(const std::string& path) {
    std::string request = "GET " + path +
                          " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                          "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!connected_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    return head.rfind("HTTP/1.1 101 ", 0) == 0;
  }

  struct Flood {
    std::size_t sent = 0;  // bytes the socket took
    bool stalled = false;  // it took nothing for the stall time: the server stopped reading
    bool closed = false;   // the server ended the connection first
  };
  // Sends the frames or requests `next` makes, as fast as the socket takes
  // them, until it takes nothing for `stall`, the connection ends or
  // `limit` bytes have gone. What a stalled send left unsent stays in
  // `rest`.
  Flood SendUntilStalled(const std::function<std::string()>& next, std::chrono::milliseconds stall,
                         std::size_t limit) {
    Flood flood;
    while (flood.sent < limit) {
      while (rest.size() < 64 * 1024) rest += next();
      pollfd p{fd_, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(stall.count()));
      if (ready == 0) {
        flood.stalled = true;
        break;
      }
      if (ready < 0 || (p.revents & (POLLERR | POLLHUP))) {
        flood.closed = true;
        break;
      }
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) {
        flood.closed = true;
        break;
      }
      flood.sent += static_cast<std::size_t>(n);
      rest.erase(0, static_cast<std::size_t>(n));
    }
    return flood;
  }

  // Waits, reading nothing, until the server ends the connection (end of
  // stream or reset): true when it did within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

  // Reads what arrived, waiting up to `timeout` for something; empty at
  // the end of the connection or when nothing came.
  std::string Receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Sends what a stalled flood left unsent, as far as the socket takes it.
  void SendRest() {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) rest.erase(0, static_cast<std::size_t>(n));
  }

  std::string rest;

 private:
  int fd_;
  bool connected_ = false;
};

struct Fixture : ::testing::Test {
  std::shared_ptr<RecordingFeature> webMeeting = std::make_shared<RecordingFeature>("wm");
  std::shared_ptr<RecordingFeature> gpt = std::make_shared<RecordingFeature>("gpt");
  std::shared_ptr<RecordingFeature> viewer = std::make_shared<RecordingFeature>("sv");
  std::unique_ptr<TestServer> server;

  void Start(TestServerOptions options = {}) {
    options.features = {webMeeting, gpt, viewer};
    server = std::make_unique<TestServer>(std::move(options));
    common::Status started = server->Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }
  void TearDown() override {
    if (server) (void)server->Stop();
    server.reset();
  }
  std::shared_ptr<RecordingFeature> FeatureNamed(const std::string& name) {
    return name == "wm" ? webMeeting : name == "gpt" ? gpt : viewer;
  }
};

TEST_F(Fixture, TheOfferedSubprotocolChoosesTheFeatureAndTheRouteFixesTheAnswer) {
  Start();
  struct Case {
    std::string path, offer, answer, feature;
  } cases[] = {
      {"/signaling", "echo-protocol", "echo-protocol", "wm"},
      {"/svwr", "echo-protocol", "", "wm"},
      {"/svwr", "other, echo-protocol", "", "sv"},
      {"/signaling", "", "echo-protocol", "sv"},
      {"/gpt-collaboration", "gpt-collaboration-protocol", "gpt-collaboration-protocol", "gpt"},
      {"/svwr", "", "", "sv"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " offering [" + c.offer + "]");
    auto feature = FeatureNamed(c.feature);
    int connects = feature->Count("connect"), disconnects = feature->Count("disconnect");
    auto client = RawHttp(
        server->Port(),
        "GET " + c.path +
            " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
            (c.offer.empty() ? "" : "Sec-WebSocket-Protocol: " + c.offer + "\r\n") + "\r\n");
    ASSERT_TRUE(client.ok()) << client.error().text;
    EXPECT_EQ(client->status, 101);
    EXPECT_EQ(client->Header("Sec-WebSocket-Accept").value_or(""), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    if (c.answer.empty()) {
      EXPECT_FALSE(client->Header("Sec-WebSocket-Protocol").has_value());
    } else {
      EXPECT_EQ(client->Header("Sec-WebSocket-Protocol").value_or(""), c.answer);
    }
    // The raw client hangs up right after the answer: the session ends.
    EXPECT_TRUE(WaitFor([&] {
      return feature->Count("connect") == connects + 1 &&
             feature->Count("disconnect") == disconnects + 1;
    }));
    ++round;
  }
  // A WebSocket client exchanges messages with the chosen feature.
  auto ws = WsClient::Connect(server->Port(), "/svwr", "echo-protocol");
  ASSERT_TRUE(ws.ok()) << ws.error().text;
  ASSERT_TRUE((*ws)->SendText("hello").ok());
  auto answer = (*ws)->ReceiveText();
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(*answer, "echo:hello");
  EXPECT_EQ(webMeeting->LastMessage(), "hello");

  std::string wsLog = server->ReadLog("websocket.log");
  EXPECT_NE(wsLog.find("Connected. RemoteAddr: [127.0.0.1:"), std::string::npos) << wsLog;
  EXPECT_NE(wsLog.find("], UserAgent: [unknown]"), std::string::npos) << wsLog;
  EXPECT_NE(wsLog.find("Disconnected. RemoteAddr: [127.0.0.1:"), std::string::npos) << wsLog;
}

TEST_F(Fixture, MessageSizeLimitEndsTheSessionWith1009) {
  Start();
  auto ws = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(ws.ok()) << ws.error().text;
  ASSERT_TRUE((*ws)->SendText(std::string(51200, 'a')).ok());
  auto echo = (*ws)->ReceiveText();
  ASSERT_TRUE(echo.ok()) << echo.error().text;
  EXPECT_EQ(viewer->LastMessage().size(), 51200u);

  // Binary messages are read and ignored.
  ASSERT_TRUE((*ws)->SendBinary("binary").ok());
  ASSERT_TRUE((*ws)->SendText("after").ok());
  auto after = (*ws)->ReceiveText();
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(*after, "echo:after");

  (void)(*ws)->SendText(std::string(51201, 'b'));
  auto closed = (*ws)->WaitClosed();
  ASSERT_TRUE(closed.ok()) << closed.error().text;
  EXPECT_EQ(*closed, 1009);
  EXPECT_TRUE(WaitFor([&] { return viewer->Count("disconnect") == 1; }));
  EXPECT_EQ(viewer->Count("message 51201"), 0);
  EXPECT_EQ(viewer->WriteAfterEnd(), "session is closed");
}

// Two frames right after the upgrade once ended the process: a fragment,
// then a continuation declaring 2^64-1 bytes (the length sum wrapped past
// the limit). They end that session with 1002; the server goes on.
TEST_F(Fixture, AContinuationDeclaringTwoToTheSixtyFourBytesEndsOnlyItsSession) {
  Start();
  auto bystander = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(bystander.ok()) << bystander.error().text;
  auto attacker = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(attacker.ok()) << attacker.error().text;
  ASSERT_TRUE(
      (*attacker)->SendRaw(ClientFrame(0x01, "a") + ClientFrame(0x00, "", 127, UINT64_MAX)).ok());
  auto closed = (*attacker)->WaitClosed();
  ASSERT_TRUE(closed.ok()) << closed.error().text;
  EXPECT_EQ(*closed, 1002);

  ASSERT_TRUE((*bystander)->SendText("still here").ok());
  auto echo = (*bystander)->ReceiveText();
  ASSERT_TRUE(echo.ok()) << echo.error().text;
  EXPECT_EQ(*echo, "echo:still here");
  auto fresh = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(fresh.ok()) << fresh.error().text;
}

TEST_F(Fixture, QueueKeeps256MessagesAndDropsTheRest) {
  std::vector<WriteResult> results;
  viewer->onConnect = [&](const SessionPtr& session) {
    // The writer starts after the connect callback: all 300 meet the queue.
    for (int i = 0; i < 300; ++i) results.push_back(session->Write("m" + std::to_string(i)));
  };
  Start();
  auto ws = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(ws.ok()) << ws.error().text;
  for (int i = 0; i < 256; ++i) {
    auto m = (*ws)->ReceiveText();
    ASSERT_TRUE(m.ok()) << i << ": " << m.error().text;
    ASSERT_EQ(*m, "m" + std::to_string(i));
  }
  auto more = (*ws)->ReceiveText(std::chrono::milliseconds(500));
  EXPECT_FALSE(more.ok());
  ASSERT_EQ(results.size(), 300u);
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], i < 256 ? WriteResult::kQueued : WriteResult::kDropped) << i;
}

TEST_F(Fixture, ASlowReaderLosesFramesButNeverHoldsUpOtherSessions) {
  std::mutex mutex;
  std::vector<SessionPtr> sessions;
  viewer->onConnect = [&](const SessionPtr& session) {
    std::lock_guard lock(mutex);
    sessions.push_back(session);
  };
  Start();
  auto connected = [&](std::size_t n) {
    return WaitFor([&] {
      std::lock_guard lock(mutex);
      return sessions.size() == n;
    });
  };
  auto slow = WsClient::Connect(server->Port(), "/svwr");  // never reads until the end
  ASSERT_TRUE(slow.ok()) << slow.error().text;
  ASSERT_TRUE(connected(1));
  auto fast = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(fast.ok()) << fast.error().text;
  ASSERT_TRUE(connected(2));

  // Far more than the socket buffers and the queue hold: Write never blocks
  // and never fails, the surplus is dropped.
  const std::string filler(8192, 'x');
  constexpr int kSent = 2000;
  for (int i = 0; i < kSent; ++i)
    ASSERT_NE(sessions[0]->Write(std::to_string(i) + ":" + filler), WriteResult::kRefused);

  // The other session is served meanwhile.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sessions[1]->Write("hello " + std::to_string(i)), WriteResult::kQueued);
    auto m = (*fast)->ReceiveText();
    ASSERT_TRUE(m.ok()) << m.error().text;
    ASSERT_EQ(m->substr(0, 16), "hello " + std::to_string(i));
  }

  // The slow reader gets what was kept, in order, and not everything.
  int received = 0, last = -1;
  for (;;) {
    auto m = (*slow)->ReceiveText(std::chrono::milliseconds(1000));
    if (!m.ok()) break;
    int n = std::stoi(m->substr(0, m->find(':')));
    EXPECT_GT(n, last);
    last = n;
    ++received;
  }
  EXPECT_GT(received, 0);
  EXPECT_LT(received, kSent);
}

// A feature that declares no deadline still sees its sessions authenticate
// once: the first stop finds the deadline running, later ones stopped.
TEST_F(Fixture, WithoutADeclaredDeadlineTheFirstStopFindsItRunning) {
  std::mutex mutex;
  std::vector<integratedServer::AuthDeadline> stops;
  viewer->onMessage = [&](const SessionPtr& session, std::string) -> boost::asio::awaitable<void> {
    std::lock_guard lock(mutex);
    stops.push_back(session->StopAuthDeadline());
    co_return;
  };
  Start();
  auto ws = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(ws.ok()) << ws.error().text;
  ASSERT_TRUE((*ws)->SendText("a").ok());
  ASSERT_TRUE((*ws)->SendText("b").ok());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return stops.size() == 2;
  }));
  EXPECT_EQ(stops[0], integratedServer::AuthDeadline::kRunning);
  EXPECT_EQ(stops[1], integratedServer::AuthDeadline::kStopped);
}

// A recipient that can't keep up never goes on with messages missing in
// between: from the first message its full queue drops, it takes nothing
// more and is closed with 1008 after what it holds.
TEST_F(Fixture, AFullQueueClosesTheSessionWith1008AfterWhatItHolds) {
  std::mutex mutex;
  SessionPtr session;
  viewer->onConnect = [&](const SessionPtr& s) {
    std::lock_guard lock(mutex);
    session = s;
  };
  Start();
  auto slow = WsClient::Connect(server->Port(), "/svwr");  // reads only at the end
  ASSERT_TRUE(slow.ok()) << slow.error().text;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex);
    return session != nullptr;
  }));

  const std::string filler(8192, 'x');
  int firstDropped = -1;
  for (int i = 0; i < 2000 && firstDropped < 0; ++i)
    if (session->Write(std::to_string(i) + ":" + filler) == WriteResult::kDropped) firstDropped = i;
  ASSERT_GT(firstDropped, 0);
  EXPECT_TRUE(session->Closing());
  EXPECT_EQ(session->Write(std::string("later")), WriteResult::kDropped);

  int next = 0;
  for (;;) {
    auto m = (*slow)->ReceiveText();
    if (!m.ok()) {
      EXPECT_EQ(m.error().text, "closed 1008");
      break;
    }
    ASSERT_EQ(m->substr(0, m->find(':')), std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next, firstDropped);
  std::string wsLog = server->ReadLog("websocket.log");
  std::string line = "Send queue full, messages dropped. RemoteAddr: [127.0.0.1:";
  ASSERT_NE(wsLog.find(line), std::string::npos) << wsLog;
  EXPECT_EQ(wsLog.find(line, wsLog.find(line) + 1), std::string::npos) << wsLog;
}

// The session reads whatever the socket holds at once and keeps only the
// bytes of a frame that has not arrived whole: every split of the same
// bytes gives the same messages, whole and in order.
TEST_F(Fixture, MessagesArriveWholeHoweverTheirBytesAreSplit) {
  std::mutex mutex;
  std::vector<std::string> received;
  viewer->onMessage = [&](const SessionPtr&, std::string message) -> boost::asio::awaitable<void> {
    std::lock_guard lock(mutex);
    received.push_back(std::move(message));
    co_return;
  };
  // Small pieces are slow under the sanitizers: no read limit here.
  TestServerOptions options;
  options.hub.pongWait = std::chrono::minutes(10);
  Start(std::move(options));
  std::vector<std::string> sent = {"a", "b:" + std::string(2000, 'b'),
                                   "c:" + std::string(40000, 'c'), "d:" + std::string(125, 'd')};
  std::string bytes;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (i == 2) {  // fragmented, with a ping between the fragments
      bytes += ClientFrame(0x01, sent[i].substr(0, 30000)) + ClientFrame(0x89, "p") +
               ClientFrame(0x80, sent[i].substr(30000));
    } else {
      bytes += ClientFrame(0x81, sent[i]);
    }
  }
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4093}, bytes.size()}) {
    SCOPED_TRACE(chunk);
    {
      std::lock_guard lock(mutex);
      received.clear();
    }
    auto ws = WsClient::Connect(server->Port(), "/svwr");
    ASSERT_TRUE(ws.ok()) << ws.error().text;
    // Small pieces only through the first frames: enough to split every
    // header and the first payloads.
    std::size_t offset = 0;
    for (; offset < bytes.size() && (chunk > 7 || offset < 2200); offset += chunk) {
      ASSERT_TRUE((*ws)->SendRaw(std::string_view(bytes).substr(offset, chunk)).ok());
    }
    if (offset < bytes.size()) {
      ASSERT_TRUE((*ws)->SendRaw(std::string_view(bytes).substr(offset)).ok());
    }
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mutex);
      return received.size() >= sent.size();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, sent);
  }
}

// Writes from other threads and from the session's own handler (which the
// writer serves at once) interleave, but each writer's messages keep their
// order and none is lost under the queue bound.
TEST_F(Fixture, WritesFromOtherThreadsAndTheHandlerKeepEachWritersOrder) {
  constexpr int kPerWriter = 60;  // 4 writers: under the 256 of the queue
  std::vector<std::thread> threads;
  viewer->onMessage = [&](const SessionPtr& session, std::string) -> boost::asio::awaitable<void> {
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([session, t] {
        for (int i = 0; i < kPerWriter; ++i)
          session->Write("t" + std::to_string(t) + ":" + std::to_string(i));
      });
    for (int i = 0; i < kPerWriter; ++i) session->Write("h:" + std::to_string(i));
    co_return;
  };
  Start();
  auto ws = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(ws.ok()) << ws.error().text;
  ASSERT_TRUE((*ws)->SendText("go").ok());
  std::map<std::string, int> next;
  for (int n = 0; n < 4 * kPerWriter; ++n) {
    auto m = (*ws)->ReceiveText();
    ASSERT_TRUE(m.ok()) << n << ": " << m.error().text;
    std::size_t colon = m->find(':');
    std::string writer = m->substr(0, colon);
    EXPECT_EQ(std::stoi(m->substr(colon + 1)), next[writer]++) << writer;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(next.size(), 4u);
}

// Messages a feature handles at once and messages its coroutine handles
// keep their order; a fault in one handled at once ends that session only,
// reported as a coroutine's fault is, and its disconnect callback runs.
TEST_F(Fixture, MessagesHandledAtOnceKeepTheOrderAndAFaultEndsOnlyTheirSession) {
  viewer->onMessageNow = [](const SessionPtr& session, std::string& message) {
    if (message == "fault") throw std::runtime_error("fault at once");
    if (message.starts_with("later")) return false;
    session->Write("now:" + message);
    return true;
  };
  viewer->onMessage = [](const SessionPtr& session,
                         std::string message) -> boost::asio::awaitable<void> {
    co_await boost::asio::post(session->Executor(), boost::asio::use_awaitable);
    session->Write("later:" + message);
  };
  Start();
  auto ws = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(ws.ok()) << ws.error().text;
  const std::vector<std::string> sent = {"a", "later1", "b", "c", "later2", "d"};
  for (const auto& m : sent) ASSERT_TRUE((*ws)->SendText(m).ok());
  for (const auto& m : sent) {
    auto got = (*ws)->ReceiveText();
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, (m.starts_with("later") ? "later:" : "now:") + m);
  }

  auto other = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(other.ok()) << other.error().text;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE((*ws)->SendText("fault").ok());
  EXPECT_FALSE((*ws)->ReceiveText().ok());
  EXPECT_TRUE(WaitFor([&] { return viewer->Count("disconnect") == 1; }));
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOccurrences(errors, "panic recovered: WebSocket message /svwr: fault at once"), 1)
      << errors;
  ASSERT_TRUE((*other)->SendText("e").ok());
  auto got = (*other)->ReceiveText();
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(*got, "now:e");
}

TEST_F(Fixture, CloseQueuesACloseFrameAfterTheQueuedMessages) {
  viewer->onConnect = [](const SessionPtr& session) {
    session->Write("first");
    session->Close();
    session->Write("never sent");
  };
  Start();
  auto ws = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(ws.ok()) << ws.error().text;
  auto first = (*ws)->ReceiveText();
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(*first, "first");
  auto closed = (*ws)->WaitClosed();
  ASSERT_TRUE(closed.ok()) << closed.error().text;
  EXPECT_EQ(*closed, 1005);  // a close frame without status code
  EXPECT_TRUE(WaitFor([&] { return viewer->Count("disconnect") == 1; }));
}

TEST_F(Fixture, PingsKeepAnsweringPeersAndTheReadLimitCutsOffSilentOnes) {
  TestServerOptions options;
  options.hub.pingPeriod = std::chrono::milliseconds(200);
  options.hub.pongWait = std::chrono::milliseconds(800);
  Start(std::move(options));

  auto silent = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(silent.ok()) << silent.error().text;
  auto answering = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(answering.ok()) << answering.error().text;

  // The answering client reads (and so answers pings) for 2.5 s: more than
  // three read limits without other traffic.
  auto nothing = (*answering)->ReceiveText(std::chrono::milliseconds(2500));
  EXPECT_EQ(nothing.ok() ? "" : nothing.error().text, "timeout");
  EXPECT_GE((*answering)->Pings(), 5);
  ASSERT_TRUE((*answering)->SendText("still here").ok());
  auto echo = (*answering)->ReceiveText();
  ASSERT_TRUE(echo.ok()) << echo.error().text;

  // The silent client never read, so never answered: cut off without a
  // close frame, and its disconnect ran.
  auto closed = (*silent)->WaitClosed();
  ASSERT_TRUE(closed.ok()) << closed.error().text;
  EXPECT_EQ(*closed, 0);
  EXPECT_EQ(viewer->Count("disconnect"), 1);
}

// A peer that sends pings and reads nothing: once its pongs fill the
// socket, the session reads no further (the peer's sends stall, so nothing
// piles up in the server) and ends when the write limit passes. Other
// clients are served meanwhile.
TEST_F(Fixture, APingFloodThatReadsNothingIsNotReadFurtherAndEndsByTheWriteLimit) {
  TestServerOptions options;
  options.hub.writeWait = std::chrono::milliseconds(1000);
  Start(std::move(options));
  NonReadingPeer flooder(server->Port());
  ASSERT_TRUE(flooder.Upgrade("/svwr"));
  const std::string ping = ClientFrame(0x89, std::string(125, 'p'));
  auto flood =
      flooder.SendUntilStalled([&] { return ping; }, std::chrono::milliseconds(200), 64 << 20);
  EXPECT_TRUE(flood.stalled) << flood.sent << " bytes sent"
                             << (flood.closed ? ", then the session ended" : "");

  auto other = WsClient::Connect(server->Port(), "/svwr");
  ASSERT_TRUE(other.ok()) << other.error().text;
  ASSERT_TRUE((*other)->SendText("still served").ok());
  auto echo = (*other)->ReceiveText();
  ASSERT_TRUE(echo.ok()) << echo.error().text;
  EXPECT_EQ(*echo, "echo:still served");

  EXPECT_TRUE(flooder.WaitClosed(std::chrono::seconds(10)));
  EXPECT_TRUE(WaitFor([&] { return viewer->Count("disconnect") == 1; }));
}

// While the peer reads nothing, one pong at most waits for it: a newer
// ping's pong takes the place of the one waiting. Once the peer reads
// again, its pongs answer ever newer pings, the last one its last ping.
TEST_F(Fixture, APongWaitingForAPeerThatReadsNothingIsReplacedByTheNewest) {
  Start();
  NonReadingPeer peer(server->Port());
  ASSERT_TRUE(peer.Upgrade("/svwr"));
  // Numbered pings of 100 bytes, so that the pongs fill the socket buffers
  // after tens of thousands; a stall counts after a second without progress
  // (a slow server, as under ThreadSanitizer, is not a stopped one).
  long pings = 0;
  auto numbered = [&] {
    std::string number = std::to_string(pings++);
    return ClientFrame(0x89, std::string(100 - number.size(), '0') + number);
  };
  auto flood = peer.SendUntilStalled(numbered, std::chrono::seconds(1), 64 << 20);
  ASSERT_TRUE(flood.stalled) << flood.sent << " bytes sent";

  std::string in;
  long pongs = 0, last = -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (last != pings - 1 && std::chrono::steady_clock::now() < until) {
    peer.SendRest();
    in += peer.Receive(std::chrono::milliseconds(50));
    // Pongs of these pings: 0x8A, a one-byte length, the payload.
    while (in.size() >= 2 && in.size() >= 2u + (in[1] & 0x7F)) {
      std::size_t length = in[1] & 0x7F;
      ASSERT_EQ(in[0], '\x8A');
      long answered = std::stol(in.substr(2, length));
      ASSERT_GT(answered, last);
      last = answered;
      ++pongs;
      in.erase(0, 2 + length);
    }
  }
  EXPECT_EQ(last, pings - 1);
  EXPECT_LT(pongs, pings);
}

TEST_F(Fixture, InvalidHandshakesAreRefusedWith400AndNoSession) {
  Start();
  const std::string valid =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"Connection: Upgrade\r\n", "Connection: keep-alive\r\n"},
      {"Upgrade: websocket\r\n", "Upgrade: h2c\r\n"},
      {"Sec-WebSocket-Version: 13\r\n", "Sec-WebSocket-Version: 8\r\n"},
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "Sec-WebSocket-Key: \r\n"},
  };
  for (const auto& [from, to] : cases) {
    std::string headers = valid;
    headers.replace(headers.find(from), from.size(), to);
    SCOPED_TRACE(to);
    auto r = RawHttp(server->Port(), "GET /signaling HTTP/1.1\r\nHost: x\r\n" + headers +
                                         "Connection: close\r\n\r\n");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Header("Sec-Websocket-Version").value_or(""), "13");
    EXPECT_EQ(r->body, "Bad Request\n");
  }
  EXPECT_EQ(viewer->Count("connect") + webMeeting->Count("connect"), 0);
}

TEST_F(Fixture, UnexpectedRoutesRedirectsAndAccessLog) {
  auto apiCalls = std::make_shared<std::atomic<int>>(0);
  webMeeting->setUpRoutes = [apiCalls](integratedServer::Router& router) {
    auto ok = [apiCalls](common::http::Request&) -> boost::asio::awaitable<common::http::Response> {
      ++*apiCalls;
      co_return common::http::TextResponse(200, "api");
    };
    router.Handle("GET", "/api", ok);
    router.Handle("POST", "/api", ok);
    router.Handle("GET", "/boom",
                  [](common::http::Request&) -> boost::asio::awaitable<common::http::Response> {
                    throw std::runtime_error("handler fault");
                    co_return common::http::Response{};
                  });
  };
  Start();

  // POST /svwr: a registered path with another method.
  auto post = HttpRequest(server->Port(), "POST", "/svwr?x=1", {}, "abc");
  ASSERT_TRUE(post.ok()) << post.error().text;
  EXPECT_EQ(post->status, 404);
  EXPECT_EQ(post->body, "404 NotFound");
  // GET without Content-Length.
  auto get = HttpRequest(server->Port(), "GET", "/nothing/here?q=2");
  ASSERT_TRUE(get.ok()) << get.error().text;
  EXPECT_EQ(get->status, 404);

  auto slash = HttpRequest(server->Port(), "GET", "/api/?a=1");
  ASSERT_TRUE(slash.ok()) << slash.error().text;
  EXPECT_EQ(slash->status, 301);
  EXPECT_EQ(slash->Header("Location").value_or(""), "/api?a=1");
  auto postSlash = HttpRequest(server->Port(), "POST", "/api/", {}, "x");
  ASSERT_TRUE(postSlash.ok()) << postSlash.error().text;
  EXPECT_EQ(postSlash->status, 307);
  EXPECT_EQ(*apiCalls, 0);

  // A handler fault answers 500 and the server goes on.
  auto boom = HttpRequest(server->Port(), "GET", "/boom");
  ASSERT_TRUE(boom.ok()) << boom.error().text;
  EXPECT_EQ(boom->status, 500);
  auto api =
      HttpRequest(server->Port(), "GET", "/api?k=v",
                  {{"X-Forwarded-For", " 203.0.113.9 , 10.0.0.1"}, {"User-Agent", "agent/2"}});
  ASSERT_TRUE(api.ok()) << api.error().text;
  EXPECT_EQ(api->status, 200);
  auto real = HttpRequest(server->Port(), "POST", "/api", {{"X-Real-Ip", "198.51.100.4"}}, "b");
  ASSERT_TRUE(real.ok()) << real.error().text;

  std::string info = server->ReadLog("rserver.log");
  EXPECT_EQ(CountOccurrences(info, "Unexpected route access."), 2) << info;
  EXPECT_EQ(
      CountOccurrences(info, "Unexpected route access. method: [POST] url: [/svwr] body: [abc]"), 1)
      << info;
  EXPECT_EQ(CountOccurrences(info,
                             "Unexpected route access. method: [GET] url: [/nothing/here] body: "
                             "[(cannot be analyzed)]"),
            1)
      << info;

  std::string http = server->ReadLog("http.log");
  auto record = [](const std::string& body) { return std::regex("\\] " + body + "\r\n"); };
  const std::string span = "[0-9.]+(ns|\xC2\xB5s|ms|s)";
  EXPECT_TRUE(std::regex_search(
      http, record("- \\[127\\.0\\.0\\.1\\] \"GET /nothing/here\\?q=2 HTTP/1\\.1\" 404 " + span +
                   " \\[\\] \"\"")))
      << http;
  // "/svwr" and "/signaling" are never logged, whatever the method.
  EXPECT_EQ(http.find("/svwr"), std::string::npos) << http;
  EXPECT_TRUE(std::regex_search(
      http,
      record("- \\[127\\.0\\.0\\.1\\] \"GET /boom HTTP/1\\.1\" 500 " + span + " \\[\\] \"\"")))
      << http;
  EXPECT_TRUE(std::regex_search(
      http, record("- \\[203\\.0\\.113\\.9\\] \"GET /api\\?k=v HTTP/1\\.1\" 200 " + span +
                   " \\[agent/2\\] \"\"")))
      << http;
  EXPECT_TRUE(std::regex_search(
      http,
      record("- \\[198\\.51\\.100\\.4\\] \"POST /api HTTP/1\\.1\" 200 " + span + " \\[\\] \"\"")))
      << http;
  // Redirects leave no record.
  EXPECT_EQ(http.find("/api/"), std::string::npos) << http;
}

TEST_F(Fixture, WebSocketRoutesInTheAccessLogOnlyForGptCollaboration) {
  Start();
  for (std::string path : {"/svwr", "/signaling", "/gpt-collaboration"}) {
    auto ws = WsClient::Connect(server->Port(), path, "gpt-collaboration-protocol");
    ASSERT_TRUE(ws.ok()) << ws.error().text;
    ASSERT_TRUE((*ws)->Close().ok());
  }
  EXPECT_TRUE(WaitFor([&] { return gpt->Count("disconnect") == 3; }));
  ASSERT_TRUE(WaitFor(
      [&] { return server->ReadLog("http.log").find("gpt-collaboration") != std::string::npos; }));
  std::string http = server->ReadLog("http.log");
  EXPECT_EQ(CountOccurrences(http, "\"GET /gpt-collaboration HTTP/1.1\" 200 "), 1) << http;
  EXPECT_EQ(http.find("/svwr"), std::string::npos);
  EXPECT_EQ(http.find("/signaling"), std::string::npos);
}

TEST_F(Fixture, BodiesOverTheLimitAre413BeforeDispatch) {
  Start();
  auto r =
      RawHttp(server->Port(), "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(server->ReadLog("rserver.log").find("Unexpected route access"), std::string::npos);
  // Keep-alive: two requests on one connection, each with its own parser.
  auto two = RawHttp(server->Port(),
                     "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /b "
                     "HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(two.ok()) << two.error().text;
  EXPECT_TRUE(WaitFor([&] {
    return server->ReadLog("rserver.log").find("url: [/b] body: [(cannot be analyzed)]") !=
           std::string::npos;
  }));
}

// ---- port choice ----

// Listening sockets on every address, holding ports for the test.
struct PortHolder {
  boost::asio::io_context ioc;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  bool Hold(unsigned short port) {
    auto a = std::make_unique<boost::asio::ip::tcp::acceptor>(ioc);
    boost::system::error_code ec;
    a->open(boost::asio::ip::tcp::v4(), ec);
    a->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    a->bind({boost::asio::ip::tcp::v4(), port}, ec);
    if (ec) return false;
    a->listen(16, ec);
    if (ec) return false;
    acceptors.push_back(std::move(a));
    return true;
  }
};

// A base port with `count` free ports after it (checked by binding them).
unsigned short FreePorts(int count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::tcp::v4(), 0});
    unsigned short base = probe.local_endpoint().port();
    probe.close();
    if (base < 1024 || base > 65535 - count) continue;
    PortHolder holder;
    bool all = true;
    for (int i = 0; i < count && all; ++i) all = holder.Hold(static_cast<unsigned short>(base + i));
    if (all) return base;
  }
  return 0;
}

std::string RserverURLOf(const std::string& file) {
  return config::Config::Parse(file, "=")["rserverURL"];
}

TEST_F(Fixture, PortsInUseAreSkippedAndEachAttemptRewritesRserverURL) {
  unsigned short base = FreePorts(3);
  ASSERT_NE(base, 0);
  PortHolder holder;
  ASSERT_TRUE(holder.Hold(base));
  ASSERT_TRUE(holder.Hold(base + 1));

  std::vector<std::string> seen;
  TestServerOptions options;
  options.listenAddress = "";
  options.config = {{"nodePort", ""},
                    {"PortRange", std::to_string(base + 2) + "," + std::to_string(base)},
                    {"rserverURL", "https://rt.example.com:3001/ws"}};
  TestServer* self = nullptr;
  options.onPortAttempt = [&](long long port) {
    seen.push_back(std::to_string(port) + "=" + RserverURLOf(self->ReadFile(self->ConfigPath())));
  };
  options.features = {webMeeting, gpt, viewer};
  server = std::make_unique<TestServer>(std::move(options));
  self = server.get();
  common::Status started = server->Start();
  ASSERT_TRUE(started.ok()) << started.error().text;
  EXPECT_EQ(server->Port(), base + 2);
  std::string b0 = std::to_string(base), b1 = std::to_string(base + 1),
              b2 = std::to_string(base + 2);
  EXPECT_EQ(seen, (std::vector<std::string>{b0 + "=https://rt.example.com:" + b0,
                                            b1 + "=https://rt.example.com:" + b1,
                                            b2 + "=https://rt.example.com:" + b2}));
  // The store keeps the loaded value.
  EXPECT_EQ(config::Get(config::key::kRserverURL), "https://rt.example.com:3001/ws");
  auto r = HttpRequest(server->Port(), "GET", "/x");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 404);
  (void)server->Stop();

  // Every port in use: the in-use failure, and the file names the last port.
  ASSERT_TRUE(holder.Hold(base + 2));
  TestServerOptions busy;
  busy.listenAddress = "";
  busy.config = {{"nodePort", ""},
                 {"PortRange", b0 + "," + b2},
                 {"rserverURL", "https://rt.example.com:3001"}};
  TestServer failing(std::move(busy));
  common::Status failed = failing.Start();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text.find("Address already in use"), std::string::npos)
      << failed.error().text;
  EXPECT_EQ(failed.error().code.value(), EADDRINUSE);
  EXPECT_EQ(RserverURLOf(failing.ReadFile(failing.ConfigPath())), "https://rt.example.com:" + b2);
}

TEST_F(Fixture, NodePortWinsOverPortRangeAndWithoutPortRangeNothingIsRewritten) {
  unsigned short base = FreePorts(1);
  ASSERT_NE(base, 0);
  {
    TestServerOptions options;
    options.config = {{"nodePort", std::to_string(base)},
                      {"PortRange", "40000,40002"},
                      {"rserverURL", "http://h:1"}};
    TestServer s(std::move(options));
    ASSERT_TRUE(s.Start().ok());
    EXPECT_EQ(s.Port(), base);
    EXPECT_EQ(RserverURLOf(s.ReadFile(s.ConfigPath())), "http://h:" + std::to_string(base));
  }
  {
    TestServerOptions options;
    options.config = {{"rserverURL", "http://h:1/keep"}};
    TestServer s(std::move(options));
    ASSERT_TRUE(s.Start().ok());
    EXPECT_EQ(RserverURLOf(s.ReadFile(s.ConfigPath())), "http://h:1/keep");
  }
  for (auto [nodePort, portRange, error] :
       {std::tuple{"http", "", "nodePort [http] in rserver.conf is not a port number"},
        std::tuple{"", "4000",
                   "the port range specification is wrong. PortRange=(start port), (end port)"},
        std::tuple{"70000", "", "listen tcp: address 70000: invalid port"}}) {
    TestServerOptions options;
    options.config = {{"nodePort", nodePort}, {"PortRange", portRange}};
    TestServer s(std::move(options));
    common::Status started = s.Start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text, error);
  }
}

}  // namespace
}  // namespace testsupport

namespace testsupport {
namespace {

TEST_F(Fixture, InvalidChatGptSettingsStopRunBeforeListening) {
  const std::string prefix =
      "failed in chatGPT-related setup, please check the chatgpt-related configuration items in "
      "rserver.conf again. error:[";
  struct Case {
    std::map<std::string, std::string> config;
    std::string error;    // inside the brackets of Run's error
    std::string logLine;  // the line in error.log
  } cases[] = {
      {{{"gptHTTPTimeout", "0"}},
       "gptHTTPTimeout in rserver.conf is invalid value",
       "gptHTTPTimeout in rserver.conf is invalid value. gptHTTPTimeout must be set to a value "
       "greater than or equal to 1. value:[0]"},
      {{{"gptProxyServerName", "proxy.example"}},
       "gptProxyServerName or gptProxyServerPort in rserver.conf is not set",
       "gptProxyServerName or gptProxyServerPort in rserver.conf is not set. if you wish to "
       "configure proxy settings in the ChatGPT Link, please set both. "
       "gptProxyServerName:[proxy.example] gptProxyServerPort:[]"},
  };
  for (auto& c : cases) {
    TestServerOptions options;
    options.config = c.config;
    options.config["PortRange"] = "40000,40002";
    options.config["nodePort"] = "";
    options.config["rserverURL"] = "http://h:1";
    TestServer s(std::move(options));
    common::Status started = s.Start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text, prefix + c.error + "]");
    EXPECT_NE(s.ReadLog("error.log").find(c.logLine + "\r\n"), std::string::npos)
        << s.ReadLog("error.log");
    // Nothing was listened on, so the file was not rewritten.
    EXPECT_EQ(RserverURLOf(s.ReadFile(s.ConfigPath())), "http://h:1");
  }
}

// A route behind the allow-list admits the loopback peer only when the
// configured list names it (here through the loopback host name).
TEST_F(Fixture, AllowListFromTheConfigurationGuardsTheAllowListedRoutes) {
  for (auto [hosts, status] :
       {std::pair{"10.0.0.5,bogus,localhost", 200}, std::pair{"10.0.0.5,bogus", 403}}) {
    SCOPED_TRACE(hosts);
    webMeeting->allowListed = true;
    webMeeting->setUpRoutes = [](integratedServer::Router& router) {
      router.Handle("POST", "/api",
                    [](common::http::Request&) -> boost::asio::awaitable<common::http::Response> {
                      co_return common::http::TextResponse(200, "api");
                    });
    };
    TestServerOptions options;
    options.config = {{"nodeAllowHosts", hosts}};
    Start(std::move(options));
    auto r = HttpRequest(server->Port(), "POST", "/api", {}, "{}");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, status == 200 ? "api" : "403 Forbidden");
    std::string info = server->ReadLog("rserver.log");
    EXPECT_EQ(CountOccurrences(info, "bogus is not valid IP address.\r\n"), 1) << info;
    EXPECT_EQ(CountOccurrences(info, "is not valid IP address."), 1) << info;
    (void)server->Stop();
    server.reset();
  }
}

// Connections outside WebSocket sessions have time limits: a socket that
// stalls at any step is closed (all limits shortened here).
TEST_F(Fixture, StalledHttpConnectionsAreClosedAtEachStep) {
  TestServerOptions options;
  options.timeouts.requestHead = std::chrono::milliseconds(300);
  options.timeouts.requestBody = std::chrono::milliseconds(300);
  options.timeouts.keepAliveIdle = std::chrono::milliseconds(300);
  Start(std::move(options));
  struct Case {
    std::string name;
    std::string bytes;
    bool answered;  // an answer comes before the close
  } cases[] = {
      {"nothing sent", "", false},
      {"half a request head", "GET /x HTTP/1.1\r\nHost: a\r\n", false},
      {"head without its body", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",
       false},
      {"kept alive after an answer", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"kept alive, then half a head", "GET /x HTTP/1.1\r\nHost: a\r\n\r\nGET /y HTT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawOutcome outcome = SendAndWatch(server->Port(), c.bytes);
    ASSERT_TRUE(outcome.connected);
    EXPECT_TRUE(outcome.closedByServer);
    EXPECT_EQ(outcome.received.rfind("HTTP/1.1 ", 0) == 0, c.answered) << outcome.received;
    EXPECT_EQ(CountOccurrences(outcome.received, "HTTP/1.1 "), c.answered ? 1 : 0);
  }
  // The server still answers.
  auto r = HttpRequest(server->Port(), "GET", "/x");
  ASSERT_TRUE(r.ok()) << r.error().text;
}

// Pipelined requests from a peer that reads no answer: the server reads no
// further than the request it answers (the peer's sends stall), and the
// answer's write limit ends the connection, long before the keep-alive
// limit. The server answers others meanwhile.
TEST_F(Fixture, PipelinedRequestsWhoseAnswersAreNeverReadEndByTheAnswerWriteLimit) {
  webMeeting->setUpRoutes = [](integratedServer::Router& router) {
    router.Handle("GET", "/big",
                  [](common::http::Request&) -> boost::asio::awaitable<common::http::Response> {
                    co_return common::http::TextResponse(200, std::string(1 << 20, 'x'));
                  });
  };
  TestServerOptions options;
  options.timeouts.answerWrite = std::chrono::milliseconds(300);
  Start(std::move(options));
  NonReadingPeer peer(server->Port());
  const std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  auto flood =
      peer.SendUntilStalled([&] { return request; }, std::chrono::milliseconds(200), 64 << 20);
  EXPECT_TRUE(flood.stalled || flood.closed) << flood.sent << " bytes sent";
  auto r = HttpRequest(server->Port(), "GET", "/x");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(flood.closed || peer.WaitClosed(std::chrono::seconds(10)));
}

// A Transfer-Encoding whose last coding is not "chunked" leaves the body's
// length unknown: 400 and the connection closed, so that the body is never
// read as a request of its own. Beside Content-Length it is refused in
// either order; "chunked" last is a chunked body.
TEST_F(Fixture, ATransferEncodingNotEndingInChunkedIsRefusedWith400AndCloses) {
  TestServerOptions options;
  options.timeouts.keepAliveIdle = std::chrono::milliseconds(300);
  Start(std::move(options));
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    std::string fields;
    std::string body;
    int status;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", smuggled, 400},
      {"Transfer-Encoding: gzip\r\n", smuggled, 400},
      {"Transfer-Encoding: chunked, identity\r\n", smuggled, 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", smuggled, 400},
      {"Transfer-Encoding: gzip\r\n" + length, smuggled, 400},
      {length + "Transfer-Encoding: gzip\r\n", smuggled, 400},
      {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    RawOutcome outcome =
        SendAndWatch(server->Port(), "POST /x HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + c.body,
                     std::chrono::seconds(5));
    ASSERT_TRUE(outcome.connected);
    EXPECT_TRUE(outcome.closedByServer);
    EXPECT_EQ(outcome.received.substr(0, 13), "HTTP/1.1 " + std::to_string(c.status) + " ")
        << outcome.received;
    EXPECT_EQ(CountOccurrences(outcome.received, "HTTP/1.1 "), 1) << outcome.received;
  }
  EXPECT_EQ(server->ReadLog("rserver.log").find("/smuggled"), std::string::npos);
}

// An exception escaping a handler posted to a session's executor is
// reported once; the server goes on serving every session.
TEST_F(Fixture, AFaultInAPostedHandlerIsReportedAndServingGoesOn) {
  viewer->onMessage = [](SessionPtr session, std::string message) -> boost::asio::awaitable<void> {
    if (message == "fault")
      boost::asio::post(session->Executor(), [] { throw std::runtime_error("posted fault"); });
    session->Write("echo:" + message);
    co_return;
  };
  TestServerOptions options;
  options.threads = 1;  // the one thread must survive the fault
  Start(std::move(options));
  auto Text = [](const common::Result<std::string>& r) { return r.ok() ? *r : r.error().text; };
  ::testing::internal::CaptureStderr();
  auto first = WsClient::Connect(server->Port(), "/svwr", "");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->SendText("fault").ok());
  EXPECT_EQ(Text((*first)->ReceiveText()), "echo:fault");
  auto second = WsClient::Connect(server->Port(), "/svwr", "");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE((*second)->SendText("after").ok());
  EXPECT_EQ(Text((*second)->ReceiveText()), "echo:after");
  ASSERT_TRUE((*first)->SendText("again").ok());
  EXPECT_EQ(Text((*first)->ReceiveText()), "echo:again");
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOccurrences(errors, "panic recovered: posted handler: posted fault"), 1) << errors;
}

}  // namespace
}  // namespace testsupport
