// The tidewire binary end to end: service commands against a stand-in
// systemctl and a temporary unit directory, running in a console and under
// the service manager, and -v.
#include "binary.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "notify_socket.hpp"
#include "raw_socket.hpp"
#include "raw_ws_client.hpp"
#include "systemctl_standin.hpp"
#include "webhook_standin.hpp"
#include "ws_frames.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_tidewire::Installation;
using testing_tidewire::Outcome;

// The lines of a text, each without the "yyyy/mm/dd hh:mm:ss " prefix that
// every line of the command stage carries (a line without it fails).
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "[0-9]{4}/[0-1][0-9]/[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] .*"));
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return lines;
}

std::string Describe(const Outcome& o) {
  return "status " + std::to_string(o.status) + "\nstdout:\n" + o.out + "\nstderr:\n" + o.err;
}

class BinaryTest : public ::testing::Test {
 protected:
  BinaryTest() {
    app_.SetEnv("TIDEWIRE_SYSTEMCTL", manager_.ScriptPath());
    app_.SetEnv("TIDEWIRE_UNIT_DIR", manager_.UnitDir());
  }
  bool UnitExists(const std::string& name) {
    return std::filesystem::exists(manager_.UnitDir() + "/" + name);
  }

  support::SystemctlStandIn manager_;
  Installation app_;
};

TEST_F(BinaryTest, InstallWithoutSuffixRegistersVcorwsSilently) {
  Outcome o = app_.Run({"install"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "");
  std::string unit = manager_.UnitFile("vcorws.service");
  EXPECT_THAT(unit, ::testing::HasSubstr("\nExecStart=" + app_.executable() + "\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("\nDescription=Vellicor real time server\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("Real-time server used in some functions of Vellicor"));
  EXPECT_THAT(unit, ::testing::HasSubstr("\nWantedBy=multi-user.target\n"));
  EXPECT_THAT(manager_.Calls(), ElementsAre("[enable][vcorws.service]"));
}

TEST_F(BinaryTest, InstallWithEmptySuffixRegistersVcorwsDash) {
  Outcome o = app_.Run({"install", ""});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_THAT(Messages(o.err),
              ElementsAre("The suffix of the service name has been specified.",
                          "It will be registered/deleted with the service name \"vcorws-\"."));
  EXPECT_TRUE(UnitExists("vcorws-.service"));
  EXPECT_THAT(manager_.Calls(), ElementsAre("[enable][vcorws-.service]"));
}

TEST_F(BinaryTest, InstallAndUninstallWithSuffix) {
  Outcome o = app_.Run({"install", "a.b_c-1", "ignored"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  std::vector<std::string> expected = {
      "The suffix of the service name has been specified.",
      "It will be registered/deleted with the service name \"vcorws-a.b_c-1\"."};
  EXPECT_EQ(Messages(o.err), expected);
  EXPECT_TRUE(UnitExists("vcorws-a.b_c-1.service"));

  o = app_.Run({"uninstall", "a.b_c-1"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(Messages(o.err), expected);
  EXPECT_FALSE(UnitExists("vcorws-a.b_c-1.service"));
  EXPECT_THAT(manager_.Calls(),
              ElementsAre("[enable][vcorws-a.b_c-1.service]", "[disable][vcorws-a.b_c-1.service]",
                          "[daemon-reload]"));
}

TEST_F(BinaryTest, ASuffixWithOtherCharactersIsRefusedBeforeTheManagerIsAsked) {
  for (const char* command : {"install", "uninstall"}) {
    for (const char* suffix : {"a/b", "../x", "a b", "é"}) {
      Outcome o = app_.Run({command, suffix});
      EXPECT_EQ(o.status, 1) << Describe(o);
      EXPECT_THAT(Messages(o.err),
                  ElementsAre("The suffix of the service name has been specified.",
                              "Only alphanumeric characters, \"-\", \".\" and \"_\" can be used "
                              "as suffixes for service names."))
          << command << " " << suffix;
    }
  }
  EXPECT_THAT(manager_.Calls(), IsEmpty());
  EXPECT_THAT(std::filesystem::is_empty(manager_.UnitDir()), true);
}

TEST_F(BinaryTest, StartIgnoresASecondArgument) {
  ASSERT_EQ(app_.Run({"install"}).status, 0);
  Outcome o = app_.Run({"start", "x"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(manager_.Calls(), ElementsAre("[enable][vcorws.service]", "[start][vcorws.service]"));
}

TEST_F(BinaryTest, FailedCommandsNameTheActionTheServiceAndTheReason) {
  ASSERT_EQ(app_.Run({"install"}).status, 0);
  Outcome o = app_.Run({"install"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_THAT(Messages(o.err), ElementsAre("Failed to install Vellicor real time server: service "
                                           "vcorws already exists"));

  o = app_.Run({"uninstall", "other"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_THAT(Messages(o.err),
              ElementsAre("The suffix of the service name has been specified.",
                          "It will be registered/deleted with the service name \"vcorws-other\".",
                          "Failed to uninstall Vellicor real time server: service vcorws-other is "
                          "not installed"));

  manager_.Fail("start", "Job for vcorws.service failed.\n");
  o = app_.Run({"restart"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_THAT(Messages(o.err),
              ElementsAre("Failed to restart Vellicor real time server: Job for vcorws.service "
                          "failed."));
}

TEST_F(BinaryTest, UninstallOfAMissingServiceFails) {
  Outcome o = app_.Run({"uninstall"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_THAT(Messages(o.err), ElementsAre("Failed to uninstall Vellicor real time server: "
                                           "service vcorws is not installed"));
  EXPECT_THAT(manager_.Calls(), IsEmpty());
}

TEST_F(BinaryTest, StopWaitsUntilTheManagerReportsInactive) {
  ASSERT_EQ(app_.Run({"install"}).status, 0);
  manager_.SetStates({"active", "deactivating", "inactive"});
  Outcome o = app_.Run({"stop"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(manager_.Calls(),
              ElementsAre("[enable][vcorws.service]", "[stop][vcorws.service]",
                          "[is-active][vcorws.service]", "[is-active][vcorws.service]",
                          "[is-active][vcorws.service]"));
}

TEST_F(BinaryTest, AServiceLayerThatCannotBeSetUpEndsWithStatusOne) {
  app_.SetEnv("TIDEWIRE_SYSTEMCTL", "systemctl");
  Outcome o = app_.Run({"start"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_THAT(Messages(o.err),
              ElementsAre("TIDEWIRE_SYSTEMCTL must be an absolute path: systemctl"));
}

TEST_F(BinaryTest, VersionPrintsAndEndsWithoutTouchingAnyFile) {
  Outcome o = app_.Run({"-v"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.out, "Version: 1.0.1.0\n");
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(app_.Tree(), ElementsAre("bin", "bin/tidewire"));
  EXPECT_THAT(manager_.Calls(), IsEmpty());
}

TEST_F(BinaryTest, AConsoleRunEndsWithStatusZeroOnInterruptOrTerminate) {
  app_.WriteConfig("nodePort=0\n");
  for (int sig : {SIGINT, SIGTERM}) {
    app_.Start({});
    ASSERT_TRUE(app_.WaitUntilWaitingForSignals()) << Describe(app_.Wait());
    app_.Signal(sig);
    Outcome o = app_.Wait();
    EXPECT_EQ(o.status, 0) << "signal " << sig << "\n" << Describe(o);
  }
  EXPECT_THAT(manager_.Calls(), IsEmpty());
}

TEST_F(BinaryTest, WhenStartUpStopsTheProcessEndsByItselfWithStatusZero) {
  // A logger that can't be created stops start-up.
  app_.WriteConfig("LogRotateTime=sometimes\n");
  Outcome o = app_.Run({});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_THAT(o.out, ::testing::HasSubstr("invalid rotation time"));
  EXPECT_EQ(o.err, "");
}

TEST_F(BinaryTest, ARejectedCommandLineEndsWithTheOptionListAndStatusTwo) {
  Outcome o = app_.Run({"-x"});
  EXPECT_EQ(o.status, 2) << Describe(o);
  EXPECT_THAT(o.err, ::testing::HasSubstr("flag provided but not defined: -x"));
}

TEST_F(BinaryTest, AMissingConfigurationFileLeavesTheProcessRunning) {
  app_.Start({"-c", "missing.conf"});
  ASSERT_TRUE(app_.WaitUntilWaitingForSignals()) << Describe(app_.Wait());
  // Start-up reports the missing file, then goes on.
  for (int i = 0; i < 6000 && app_.OutputSoFar().find("missing.conf") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string errorLog = app_.root() + "/bin/log/error.log";
  for (int i = 0; i < 6000 && !std::filesystem::exists(errorLog); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(errorLog));
  EXPECT_THAT(app_.OutputSoFar(), ::testing::HasSubstr("missing.conf"));
  // The server now serves on the default port (when another program holds
  // that port, serving fails and the process has ended by itself).
  app_.Signal(SIGTERM);
  Outcome o = app_.Wait();
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_THAT(o.out, ::testing::HasSubstr("missing.conf"));
}

// A TCP socket listening on every IPv4 address at a port the system picks.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(BinaryTest, TheStartedServerAnswersHttpUntilStopped) {
  int port;
  {
    Listener probe;
    port = probe.Port();
  }
  app_.WriteConfig("nodePort=" + std::to_string(port) + "\n");
  app_.Start({});
  ASSERT_TRUE(app_.WaitUntilWaitingForSignals()) << Describe(app_.Wait());
  std::string status;
  for (int i = 0; i < 600 && status.empty() && app_.Running(); ++i) {
    status = testsupport::StatusLine(port);
    if (status.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(status, ::testing::StartsWith("HTTP/1.1 "));
  app_.Signal(SIGTERM);
  Outcome o = app_.Wait();
  EXPECT_EQ(o.status, 0) << Describe(o);
}

TEST_F(BinaryTest, AServerThatCannotServeIsLoggedAndTheProcessEndsWithStatusZero) {
  Listener taken;
  app_.WriteConfig("nodePort=" + std::to_string(taken.Port()) + "\n");
  Outcome o = app_.Run({});
  EXPECT_EQ(o.status, 0) << Describe(o);
  std::ifstream log(app_.root() + "/bin/log/error.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, ::testing::HasSubstr(":" + std::to_string(taken.Port()) + ": bind: "));
}

using support::NotifySocket;

// READY=1 comes once the port is open (the server answers at once), and a
// stop says STOPPING=1 and how long it may take: the drain's limit (10 s
// window, 2 s closing, 5 s allowance and a second) and ten seconds more.
TEST_F(BinaryTest, UnderTheServiceManagerReadinessIsReportedAndTerminateStops) {
  std::string path = manager_.Dir() + "/notify";
  NotifySocket socket(path);
  app_.SetEnv("INVOCATION_ID", "0123456789abcdef");
  app_.SetEnv("NOTIFY_SOCKET", path);
  int port = testsupport::FreePort();
  app_.WriteConfig("nodePort=" + std::to_string(port) + "\n");
  app_.Start({});
  ASSERT_EQ(socket.Next(), "READY=1");
  EXPECT_THAT(testsupport::StatusLine(port, std::chrono::seconds(10)),
              ::testing::StartsWith("HTTP/1.1 404 "));
  app_.Signal(SIGTERM);
  EXPECT_EQ(socket.Next(), "STOPPING=1");
  EXPECT_EQ(socket.Next(), "EXTEND_TIMEOUT_USEC=28000000");
  Outcome o = app_.Wait();
  EXPECT_EQ(o.status, 0) << Describe(o);
}

TEST_F(BinaryTest, UnderTheServiceManagerAnUnusableNotificationSocketFailsTheRun) {
  app_.SetEnv("INVOCATION_ID", "0123456789abcdef");
  app_.SetEnv("NOTIFY_SOCKET", manager_.Dir() + "/nobody-listens");
  Outcome o = app_.Run({});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_EQ(o.err, "");  // the error goes to syslog
}

// ---- Health and the stop (drain) ----

using Clock = std::chrono::steady_clock;

// A plain TCP connection to the server on loopback, driven byte by byte: a
// request that is still arriving when the stop begins.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected_) error_ = errno;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int error() const { return error_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server ends the connection (or 20 s pass).
  std::string ReadToEnd() {
    std::string in;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return in;
      in.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
};

// True once a new connection to the port is refused (the listener is
// closed), polling for up to 20 s.
bool RefusesConnections(int port) {
  for (int i = 0; i < 2000; ++i) {
    RawConnection probe(port);
    if (!probe.connected() && probe.error() == ECONNREFUSED) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits until the server answers HTTP on the port.
bool Answers(Installation& app, int port) {
  for (int i = 0; i < 600 && app.Running(); ++i) {
    if (!testsupport::StatusLine(port, std::chrono::seconds(5)).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A web meeting participant on a raw WebSocket: connected, authenticated
// through the webhook (alone in a meeting of its own), its connect answer
// read.
std::unique_ptr<testsupport::RawWsClient> JoinMeeting(int port, int n) {
  auto ws = testsupport::RawWsClient::Connect(static_cast<unsigned short>(port), "/signaling",
                                              "echo-protocol");
  EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().text);
  if (!ws.ok()) return nullptr;
  std::string id = std::to_string(n);
  std::string connect = R"({"action":"connect","connect_id":"m)" + id + R"(","user_id":"u)" + id +
                        R"(","role":"chair","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})";
  EXPECT_TRUE((*ws)->Send(testsupport::ClientFrame(0x81, connect)).ok());
  for (;;) {
    auto frame = (*ws)->ReadFrame(std::chrono::seconds(20));
    EXPECT_TRUE(frame.ok()) << n << ": " << (frame.ok() ? "" : frame.error().text);
    if (!frame.ok()) return nullptr;
    if (frame->payload.find(R"("type":"connect")") != std::string::npos) {
      EXPECT_THAT(frame->payload, ::testing::HasSubstr(R"("result":"ok")"));
      break;
    }
  }
  return std::move(*ws);
}

// What became of a session at the stop: its close code (0: the connection
// ended without a close frame) and when the close frame came.
struct SessionEnd {
  int code = -1;
  Clock::time_point at;
};

// Reads the session's frames until its close frame, answers it as a
// browser does, and reports it.
SessionEnd AwaitClose(testsupport::RawWsClient& ws) {
  for (;;) {
    auto frame = ws.ReadFrame(std::chrono::seconds(30));
    if (!frame.ok()) return {0, Clock::now()};
    if (frame->opcode != 0x8) continue;
    SessionEnd end{frame->CloseCode(), Clock::now()};
    (void)ws.Send(testsupport::ClientFrame(0x88, frame->payload));
    return end;
  }
}

std::size_t CountEvents(const support::WebhookStandIn& hook, const std::string& type) {
  std::size_t n = 0;
  for (const auto& r : hook.Requests())
    n += r.body.find("\"type\":\"" + type + "\"") != std::string::npos;
  return n;
}

// A stop (SIGTERM) with 200 web meeting sessions open drains the server:
// the listener closes at once, /readyz turns 503, requests in progress are
// answered (with "Connection: close"), every session is closed with 1001
// at its point of the window (2 s here), every ended connection is reported
// to the webhook before the process ends, and the process ends with 0.
TEST_F(BinaryTest, ATerminateDrainsTheServerWithinItsWindow) {
  constexpr int kSessions = 200;
  constexpr auto kWindow = std::chrono::seconds(2);
  support::WebhookStandIn hook;
  hook.SetResponder([](const support::WebhookRequest&) {
    return support::WebhookAnswer{200, R"({"allowed":true,"event_metadata":{"room":"r"}})"};
  });
  int port = testsupport::FreePort();
  app_.WriteConfig("nodePort=" + std::to_string(port) + "\nnodeWebhookURL=" + hook.Url() +
                   "\nnodeDrainSeconds=2\n");
  app_.Start({});
  ASSERT_TRUE(Answers(app_, port)) << Describe(app_.Wait());

  // Requests in progress when the stop comes: a body half sent, a head
  // half sent.
  const std::string body = R"({"connect_id":"m0","type":"note"})";
  RawConnection api(port);
  ASSERT_TRUE(
      api.Send("POST /api HTTP/1.1\r\nHost: x\r\nx-vcmeet-target: PushMeeting\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
  RawConnection ready(port);
  ASSERT_TRUE(ready.Send("GET /readyz HTTP/1.1\r\nHost: x\r\n"));

  std::vector<std::unique_ptr<testsupport::RawWsClient>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(JoinMeeting(port, i));
    ASSERT_TRUE(sessions.back()) << i;
  }
  std::vector<SessionEnd> ends(kSessions);
  std::vector<std::thread> readers;
  for (int i = 0; i < kSessions; ++i)
    readers.emplace_back([&, i] { ends[i] = AwaitClose(*sessions[i]); });

  app_.Signal(SIGTERM);
  EXPECT_TRUE(RefusesConnections(port));
  // The requests in progress are answered, each as its connection's last.
  ASSERT_TRUE(api.Send(body.substr(10)));
  std::string answer = api.ReadToEnd();
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, ::testing::HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith(R"({"result":"ok"})"));
  ASSERT_TRUE(ready.Send("\r\n"));
  answer = ready.ReadToEnd();
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("shutdown":"stopping")"));
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("status":"ng")"));

  for (auto& reader : readers) reader.join();
  Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(ends[i].code, 1001) << "session " << i;
    first = std::min(first, ends[i].at);
    last = std::max(last, ends[i].at);
  }
  // Spread over the window, not all at one instant.
  EXPECT_GE(last - first, kWindow / 3);

  Outcome o = app_.Wait();
  EXPECT_EQ(o.status, 0) << Describe(o);
  // Every ended connection was reported before the process ended.
  EXPECT_EQ(CountEvents(hook, "connection.destroyed"), static_cast<std::size_t>(kSessions));
  std::ifstream log(app_.root() + "/bin/log/rserver.log");
  std::string info((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_THAT(info,
              ::testing::HasSubstr("Stopping server: 200 WebSocket sessions close within 2s"));
  EXPECT_THAT(info, ::testing::HasSubstr("Server stopped."));
}

// A second stop request does not wait for the drain: the process ends at
// once, with 0, the sessions whose turn has not come closed without a close
// frame.
TEST_F(BinaryTest, ASecondTerminateEndsTheProcessAtOnce) {
  support::WebhookStandIn hook;
  int port = testsupport::FreePort();
  app_.WriteConfig("nodePort=" + std::to_string(port) + "\nnodeWebhookURL=" + hook.Url() +
                   "\nnodeDrainSeconds=600\n");
  app_.Start({});
  ASSERT_TRUE(Answers(app_, port)) << Describe(app_.Wait());
  // Two authenticated sessions: one is closed when the stop begins, the
  // other's close is due half the window (five minutes) later.
  std::vector<std::unique_ptr<testsupport::RawWsClient>> sessions;
  for (int i = 0; i < 2; ++i) {
    sessions.push_back(JoinMeeting(port, i));
    ASSERT_TRUE(sessions.back()) << i;
  }
  app_.Signal(SIGTERM);
  ASSERT_TRUE(RefusesConnections(port));
  app_.Signal(SIGTERM);
  // Well before the second session's turn.
  Outcome o = app_.Wait(std::chrono::seconds(60));
  EXPECT_EQ(o.status, 0) << Describe(o);
  int closeFrames = 0;
  for (auto& ws : sessions) closeFrames += AwaitClose(*ws).code != 0;
  EXPECT_LE(closeFrames, 1);
}

// Under the service manager a failed start-up or a server that cannot serve
// ends with status 1 and tells the manager why (STATUS=, and syslog), so the
// manager shows a failure, not a clean stop. In a console both end with 0
// (the tests above).
TEST_F(BinaryTest, UnderTheServiceManagerAFailureEndsWithStatusOneAndItsReason) {
  Listener taken;
  struct Case {
    std::string name, config, reason;
  };
  std::vector<Case> cases = {
      {"start-up stops", "LogRotateTime=sometimes\n", "invalid rotation time"},
      {"serving fails", "nodePort=" + std::to_string(taken.Port()) + "\n",
       ":" + std::to_string(taken.Port()) + ": bind: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = manager_.Dir() + "/notify-" + std::to_string(&c - cases.data());
    NotifySocket socket(path);
    app_.SetEnv("INVOCATION_ID", "0123456789abcdef");
    app_.SetEnv("NOTIFY_SOCKET", path);
    app_.WriteConfig(c.config);
    Outcome o = app_.Run({});
    EXPECT_EQ(o.status, 1) << Describe(o);
    EXPECT_EQ(o.err, "");  // the service layer's errors go to syslog
    std::string status;
    for (int i = 0; i < 3 && status.empty(); ++i) {
      std::string next = socket.Next();
      if (next.rfind("STATUS=", 0) == 0) status = next;
    }
    EXPECT_THAT(status, ::testing::HasSubstr(c.reason));
  }
}

}  // namespace
