// The service layer against a stand-in systemctl and a temporary unit
// directory: unit files, the calls made, and their failures.
#include "service/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "service/unit.hpp"
#include "systemctl_standin.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Both calls succeed at once, because the tests look at the unit files and systemctl calls around
// a program and need no work from the program itself.
class NoProgram : public service::Program {
 public:
  common::Status Start() override { return common::Ok(); }
  common::Status Stop() override { return common::Ok(); }
};

// GoogleTest builds a new fixture for each test, so the recorded calls, the unit directory and the
// console text of one test don't reach the next.
class ServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<service::Service> Make(const std::string& name = "vcorws",
                                         const std::string& exe = "/opt/vellicor/bin/tidewire") {
    service::Config config;
    config.systemctl = standin_.ScriptPath();
    config.unitDir = standin_.UnitDir();
    config.console = &console_;
    auto s = service::New(program_,
                          {name, "Vellicor real time server",
                           "Real-time server used in some functions of Vellicor", exe},
                          config);
    // An ASSERT macro can't be used here: it returns without a value, which does not compile in a
    // function that returns a pointer.
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text);
    return std::move(*s);
  }
  bool UnitExists(const std::string& name) {
    return std::filesystem::exists(standin_.UnitDir() + "/" + name);
  }

  support::SystemctlStandIn standin_;
  NoProgram program_;
  std::ostringstream console_;
};

TEST_F(ServiceTest, InstallWritesTheUnitAndEnablesIt) {
  auto svc = Make();
  ASSERT_TRUE(svc->Install().ok());
  // The whole text is compared, so section order and blank lines count. The long description
  // becomes the leading comment, the display name becomes Description=, and a path of plain
  // characters stays unquoted.
  EXPECT_EQ(standin_.UnitFile("vcorws.service"),
            "# Real-time server used in some functions of Vellicor\n"
            "[Unit]\n"
            "Description=Vellicor real time server\n"
            "After=network.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "ExecStart=/opt/vellicor/bin/tidewire\n"
            "ExecReload=/bin/kill -HUP $MAINPID\n"
            "TimeoutStopSec=30\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  // Installing enables the unit but neither starts it nor asks for a daemon-reload; an extra call
  // would fail this match.
  EXPECT_THAT(standin_.Calls(), ElementsAre("[enable][vcorws.service]"));
  EXPECT_EQ(console_.str(), "");
}

TEST_F(ServiceTest, InstallOfAnExistingUnitFailsAndKeepsIt) {
  auto svc = Make();
  ASSERT_TRUE(svc->Install().ok());
  std::string before = standin_.UnitFile("vcorws.service");
  // The name is the same but the executable differs, so an overwrite would show up as a changed
  // ExecStart line.
  auto again = Make("vcorws", "/elsewhere/tidewire")->Install();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "service vcorws already exists");
  EXPECT_EQ(standin_.UnitFile("vcorws.service"), before);
  // The single enable belongs to the first install; the refused one ends before systemctl is run.
  EXPECT_THAT(standin_.Calls(), ElementsAre("[enable][vcorws.service]"));
}

TEST_F(ServiceTest, InstallThatCannotBeEnabledLeavesNoUnitBehind) {
  // The text ends in a line break and the expected error does not: the trailing break is trimmed.
  standin_.Fail("enable", "Failed to enable unit: Access denied\n");
  auto s = Make("vcorws-x")->Install();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "Failed to enable unit: Access denied");
  // A unit left here would make the next Install fail with "already exists".
  EXPECT_FALSE(UnitExists("vcorws-x.service"));
}

TEST_F(ServiceTest, UninstallDisablesRemovesAndReloads) {
  // Dots, underscores, dashes and digits are all accepted in a name and reach systemctl unchanged.
  auto svc = Make("vcorws-a.b_c-1");
  ASSERT_TRUE(svc->Install().ok());
  ASSERT_TRUE(svc->Uninstall().ok());
  EXPECT_FALSE(UnitExists("vcorws-a.b_c-1.service"));
  EXPECT_THAT(standin_.Calls(),
              ElementsAre("[enable][vcorws-a.b_c-1.service]", "[disable][vcorws-a.b_c-1.service]",
                          "[daemon-reload]"));
}

TEST_F(ServiceTest, ActionsOnAMissingUnitFailWithoutCallingTheManager) {
  auto svc = Make();
  // "install" is not in the list because it is the action that needs the unit to be absent.
  for (const char* action : {"uninstall", "start", "stop", "restart"}) {
    auto s = service::Control(*svc, action);
    ASSERT_FALSE(s.ok()) << action;
    EXPECT_EQ(s.error().text, "service vcorws is not installed") << action;
  }
  EXPECT_THAT(standin_.Calls(), IsEmpty());
}

TEST_F(ServiceTest, UninstallKeepsTheUnitWhenDisableFails) {
  auto svc = Make();
  ASSERT_TRUE(svc->Install().ok());
  standin_.Fail("disable", "Failed to disable unit: Access denied");
  auto s = svc->Uninstall();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "Failed to disable unit: Access denied");
  // The file has to stay so that uninstalling can be tried again; without it the next attempt
  // would end in "is not installed".
  EXPECT_TRUE(UnitExists("vcorws.service"));
}

TEST_F(ServiceTest, StopPollsTheStateUntilStopped) {
  auto svc = Make();
  ASSERT_TRUE(svc->Install().ok());
  // Stop asks four times, reading active, deactivating, deactivating and inactive. The fifth state
  // must stay unread: one more poll would add a fifth is-active call to the list below.
  standin_.SetStates({"active", "deactivating", "deactivating", "inactive", "active"});
  ASSERT_TRUE(svc->Stop().ok());
  EXPECT_THAT(standin_.Calls(),
              ElementsAre("[enable][vcorws.service]", "[stop][vcorws.service]",
                          "[is-active][vcorws.service]", "[is-active][vcorws.service]",
                          "[is-active][vcorws.service]", "[is-active][vcorws.service]"));
}

TEST_F(ServiceTest, AFailedUnitCountsAsStopped) {
  auto svc = Make();
  ASSERT_TRUE(svc->Install().ok());
  standin_.SetStates({"failed"});
  ASSERT_TRUE(svc->Stop().ok());
  // The three calls are enable, stop and one is-active, so "failed" ends the polling at the first
  // answer.
  EXPECT_EQ(standin_.Calls().size(), 3u);
}

TEST_F(ServiceTest, StopReportsAStateQueryWithoutAnswer) {
  auto svc = Make();
  ASSERT_TRUE(svc->Install().ok());
  // The real is-active also exits with a non-zero status for a unit that is merely inactive, so a
  // failed query has to be told apart from a stopped unit.
  standin_.Fail("is-active", "Failed to connect to bus: No such file or directory");
  auto s = svc->Stop();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "Failed to connect to bus: No such file or directory");
}

TEST_F(ServiceTest, StartAndRestart) {
  auto svc = Make();
  ASSERT_TRUE(svc->Install().ok());
  ASSERT_TRUE(service::Control(*svc, "start").ok());
  // Restart is a stop, a poll until the unit is down, and a start, not systemctl's own restart.
  // The two states answer its two polls; the earlier start asks for none.
  standin_.SetStates({"active", "inactive"});
  ASSERT_TRUE(service::Control(*svc, "restart").ok());
  EXPECT_THAT(standin_.Calls(),
              ElementsAre("[enable][vcorws.service]", "[start][vcorws.service]",
                          "[stop][vcorws.service]", "[is-active][vcorws.service]",
                          "[is-active][vcorws.service]", "[start][vcorws.service]"));
}

TEST_F(ServiceTest, AManagerFailureWithoutTextNamesTheCallAndStatus) {
  auto svc = Make();
  ASSERT_TRUE(svc->Install().ok());
  // With no text to pass on, the error is built from the arguments and the exit status.
  standin_.Fail("start", "");
  auto s = svc->Start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "systemctl start vcorws.service exited with status 1");
}

TEST_F(ServiceTest, AMissingSystemctlIsReported) {
  service::Config config;
  // The path is absolute, so New accepts it, and the failure appears only when Install tries to
  // run it.
  config.systemctl = standin_.Dir() + "/no-such-systemctl";
  config.unitDir = standin_.UnitDir();
  auto svc = service::New(program_, {"vcorws", "d", "", "/x/tidewire"}, config);
  ASSERT_TRUE(svc.ok());
  auto s = (*svc)->Install();
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().text, ::testing::HasSubstr("no-such-systemctl: No such file or directory"));
  EXPECT_FALSE(UnitExists("vcorws.service"));
}

TEST_F(ServiceTest, UnknownActionIsRefused) {
  // No unit is installed here, yet the error is about the action: the action name is checked
  // before the unit.
  auto s = service::Control(*Make(), "pause");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "unknown action pause");
}

TEST_F(ServiceTest, NewRefusesNamesThatLeaveTheUnitDirectoryAndRelativeSystemctl) {
  service::Config config;
  config.unitDir = standin_.UnitDir();
  config.systemctl = standin_.ScriptPath();
  // The rest of the config is valid, so the name alone causes each refusal: a path separator,
  // nothing at all, a space, a line break.
  for (const char* name : {"vcorws/../x", "", "vcorws x", "vcorws\n"}) {
    EXPECT_FALSE(service::New(program_, {name, "d", "", "/x"}, config).ok()) << name;
  }
  config.systemctl = "systemctl";
  EXPECT_FALSE(service::New(program_, {"vcorws", "d", "", "/x"}, config).ok());
}

TEST_F(ServiceTest, NewFindsTheRunningExecutable) {
  // An empty executable stands for the running process, which here is the test binary.
  auto svc = Make("vcorws", "");
  EXPECT_EQ(svc->definition().executable, std::filesystem::canonical("/proc/self/exe").string());
}

// A percent sign and a dollar sign are doubled because systemd expands both, and quotes and
// backslashes are escaped. An unescaped line break would start a new directive, such as
// ExecStartPre= in the table.
TEST(ExecWordTest, QuotesWhatSystemdWouldOtherwiseReadDifferently) {
  struct Case {
    const char* path;
    const char* word;
  } cases[] = {
      {"/opt/vellicor/bin/tidewire", "/opt/vellicor/bin/tidewire"},
      {"/opt/a-b_c+1.2/tidewire", "/opt/a-b_c+1.2/tidewire"},
      {"/opt/my app/tidewire", "\"/opt/my app/tidewire\""},
      {"/opt/100%/tidewire", "\"/opt/100%%/tidewire\""},
      {"/opt/$HOME/tidewire", "\"/opt/$$HOME/tidewire\""},
      {"/opt/a\"b\\c/tidewire", "\"/opt/a\\\"b\\\\c/tidewire\""},
      {"/opt/a\nExecStartPre=/bin/x", "\"/opt/a\\nExecStartPre=/bin/x\""},
      {"/opt/\t/x", "\"/opt/\\x09/x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(service::ExecWord(c.path), c.word) << c.path;
}

TEST(UnitTextTest, AnExecutableWithALineBreakStaysOnOneLine) {
  std::string text =
      service::UnitText({"vcorws", "Vellicor real time server", "", "/opt/a\nUser=nobody"});
  // The search includes the line break because "User=nobody" itself remains in the text, inside
  // the quoted ExecStart word after an escaped \n.
  EXPECT_EQ(text.find("\nUser="), std::string::npos);
}

TEST(ConsoleLoggerTest, WritesTheTimeOfDayAndTheText) {
  NoProgram program;
  std::ostringstream out;
  service::Config config;
  config.console = &out;
  auto svc = service::New(program, {"vcorws", "d", "", "/x"}, config);
  ASSERT_TRUE(svc.ok());
  auto log = (*svc)->Logger();
  ASSERT_TRUE(log.ok());
  (*log)->Error("listen failed");
  // The pattern must match the entire output, so exactly one line is written. Its seconds range
  // leaves room for a leap second, 60.
  EXPECT_THAT(out.str(), MatchesRegex("E: [0-2][0-9]:[0-5][0-9]:[0-6][0-9] listen failed\n"));
}

TEST(ConfigTest, ComesFromTheEnvironment) {
  ::setenv("TIDEWIRE_SYSTEMCTL", "/tmp/fake/systemctl", 1);
  ::setenv("TIDEWIRE_UNIT_DIR", "/tmp/fake/units", 1);
  ::setenv("INVOCATION_ID", "0123", 1);
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  auto c = service::Config::FromEnvironment();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->systemctl, "/tmp/fake/systemctl");
  EXPECT_EQ(c->unitDir, "/tmp/fake/units");
  // INVOCATION_ID and NOTIFY_SOCKET are both set here, as in a notify service under systemd; with
  // both removed further down, the result is interactive.
  EXPECT_FALSE(c->interactive);
  EXPECT_EQ(c->notifySocket, "/run/systemd/notify");

  ::setenv("TIDEWIRE_SYSTEMCTL", "bin/systemctl", 1);
  auto relative = service::Config::FromEnvironment();
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().text, "TIDEWIRE_SYSTEMCTL must be an absolute path: bin/systemctl");

  // Unsetting them brings out the defaults checked below and keeps these values from later tests
  // in the same process.
  for (const char* v :
       {"TIDEWIRE_SYSTEMCTL", "TIDEWIRE_UNIT_DIR", "INVOCATION_ID", "NOTIFY_SOCKET"})
    ::unsetenv(v);
  auto d = service::Config::FromEnvironment();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->systemctl, "/usr/bin/systemctl");
  EXPECT_EQ(d->unitDir, "/etc/systemd/system");
  EXPECT_TRUE(d->interactive);
  EXPECT_EQ(d->notifySocket, "");
}

}  // namespace
