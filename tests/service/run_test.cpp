// Running a program under the service layer: Start, the console interrupt or
// stop control (SIGINT/SIGTERM), Stop, and the readiness notifications.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "notify_socket.hpp"
#include "service/service.hpp"
#include "systemctl_standin.hpp"

namespace {

using ::testing::ElementsAre;

// Starts a thread that sends `signal` to the process, as a console or the
// service manager would.
class SignallingProgram : public service::Program {
 public:
  explicit SignallingProgram(int signal, bool failStart = false)
      : signal_(signal), failStart_(failStart) {}
  ~SignallingProgram() override {
    if (worker_.joinable()) worker_.join();
  }
  common::Status Start() override {
    ++starts;
    if (failStart_) return common::Error("cannot start");
    if (signal_ != 0) worker_ = std::thread([this] { ::kill(::getpid(), signal_); });
    return common::Ok();
  }
  common::Status Stop() override {
    ++stops;
    return common::Ok();
  }
  std::atomic<int> starts{0}, stops{0};

 private:
  int signal_;
  bool failStart_;
  std::thread worker_;
};

using support::NotifySocket;

service::Config ConsoleConfig() {
  service::Config config;
  config.interactive = true;
  return config;
}

std::unique_ptr<service::Service> Make(service::Program& program, service::Config config) {
  auto s = service::New(program, {"vcorws", "Vellicor real time server", "", "/x/tidewire"},
                        std::move(config));
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

TEST(RunTest, TheConsoleInterruptOrStopControlStopsTheProgram) {
  for (int sig : {SIGINT, SIGTERM}) {
    SignallingProgram program(sig);
    auto status = Make(program, ConsoleConfig())->Run();
    EXPECT_TRUE(status.ok()) << sig;
    EXPECT_EQ(program.starts, 1) << sig;
    EXPECT_EQ(program.stops, 1) << sig;
  }
}

TEST(RunTest, UnderTheManagerReadinessAndStoppingAreReported) {
  support::SystemctlStandIn dir;  // a temporary directory for the socket
  NotifySocket socket(dir.Dir() + "/notify");
  SignallingProgram program(SIGTERM);
  service::Config config;
  config.interactive = false;
  config.notifySocket = socket.Path();
  ASSERT_TRUE(Make(program, config)->Run().ok());
  EXPECT_THAT(socket.Received(), ElementsAre("READY=1", "STOPPING=1"));
  EXPECT_EQ(program.stops, 1);
}

TEST(RunTest, AConsoleRunSendsNoNotifications) {
  support::SystemctlStandIn dir;
  NotifySocket socket(dir.Dir() + "/notify");
  SignallingProgram program(SIGINT);
  service::Config config = ConsoleConfig();
  config.notifySocket = socket.Path();
  ASSERT_TRUE(Make(program, config)->Run().ok());
  EXPECT_TRUE(socket.Received().empty());
}

TEST(RunTest, AnUnreachableNotificationSocketFailsTheRun) {
  support::SystemctlStandIn dir;
  SignallingProgram program(0);
  service::Config config;
  config.interactive = false;
  config.notifySocket = dir.Dir() + "/nobody-listens";
  auto status = Make(program, config)->Run();
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().text, ::testing::HasSubstr("nobody-listens"));
  EXPECT_EQ(program.stops, 1);
}

// Sends SIGHUP twice, then SIGTERM, each once the one before was taken.
class ReloadingProgram : public service::Program {
 public:
  ~ReloadingProgram() override {
    if (worker_.joinable()) worker_.join();
  }
  common::Status Start() override {
    worker_ = std::thread([this] {
      for (int sent = 0; sent < 2; ++sent) {
        ::kill(::getpid(), SIGHUP);
        while (reloads.load() <= sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::kill(::getpid(), SIGTERM);
    });
    return common::Ok();
  }
  common::Status Stop() override {
    ++stops;
    return common::Ok();
  }
  void Reload() override { ++reloads; }
  std::atomic<int> reloads{0}, stops{0};

 private:
  std::thread worker_;
};

TEST(RunTest, TheReloadSignalReloadsAndTheRunGoesOnUntilStopped) {
  support::SystemctlStandIn dir;
  NotifySocket socket(dir.Dir() + "/notify");
  ReloadingProgram program;
  service::Config config;
  config.interactive = false;
  config.notifySocket = socket.Path();
  ASSERT_TRUE(Make(program, config)->Run().ok());
  EXPECT_EQ(program.reloads, 2);
  EXPECT_EQ(program.stops, 1);
  EXPECT_THAT(socket.Received(), ElementsAre("READY=1", "STOPPING=1"));
}

TEST(RunTest, AFailedStartEndsTheRunWithItsError) {
  SignallingProgram program(0, /*failStart=*/true);
  auto status = Make(program, ConsoleConfig())->Run();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "cannot start");
  EXPECT_EQ(program.stops, 0);
}

}  // namespace
