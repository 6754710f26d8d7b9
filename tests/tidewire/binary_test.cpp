// The tidewire binary end to end: service commands against a stand-in
// systemctl and a temporary unit directory, running in a console and under
// the service manager, and -v.
#include "binary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "notify_socket.hpp"
#include "raw_socket.hpp"
#include "systemctl_standin.hpp"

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

TEST_F(BinaryTest, UnderTheServiceManagerReadinessIsReportedAndTerminateStops) {
  std::string path = manager_.Dir() + "/notify";
  NotifySocket socket(path);
  app_.SetEnv("INVOCATION_ID", "0123456789abcdef");
  app_.SetEnv("NOTIFY_SOCKET", path);
  app_.WriteConfig("nodePort=0\n");
  app_.Start({});
  ASSERT_EQ(socket.Next(), "READY=1");
  app_.Signal(SIGTERM);
  EXPECT_EQ(socket.Next(), "STOPPING=1");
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
