// The service layer on Linux: systemd through systemctl and unit files.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/platform.hpp"
#include "service/loggers.hpp"
#include "service/notify.hpp"
#include "service/process.hpp"
#include "service/service.hpp"
#include "service/shared.hpp"
#include "service/unit.hpp"

namespace service {
namespace {

constexpr auto kStatePollInterval = std::chrono::milliseconds(50);
// What systemd is given beyond the program's own stop time limit.
constexpr auto kStopTimeSlack = std::chrono::seconds(10);

std::string ErrnoText(int e) {
  return std::strerror(e);
}

// Two roles share this class. Install to Restart act on the unit from outside, through its file
// and systemctl; Run, ReportReady and ReportFailure serve the process that is the service. In the
// second role, other threads set flags under runMu_ and wake Run's loop through an eventfd.
class SystemdService final : public Service {
 public:
  SystemdService(Program& program, Definition definition, Config config)
      : program_(program), def_(std::move(definition)), config_(std::move(config)) {}

  common::Status Install() override {
    std::string path = UnitPath();
    // O_EXCL makes the existence check and the creation one step, so an existing unit file is
    // never overwritten, even when two installs run at once.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST)
        return common::Error(fmt::format("service {} already exists", def_.name));
      return common::Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
    }
    std::string text = UnitText(def_);
    std::string_view rest = text;
    int writeError = 0;
    // write may take only part of the text; the rest is tried again from where it stopped.
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        writeError = errno;
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // A write error can surface as late as close, but an earlier error is the one reported.
    if (::close(fd) != 0 && writeError == 0) writeError = errno;
    if (writeError != 0) {
      ::unlink(path.c_str());
      return common::Error(fmt::format("write {}: {}", path, ErrnoText(writeError)));
    }
    if (auto s = Systemctl({"enable", UnitName()}); !s) {
      ::unlink(path.c_str());
      return s;
    }
    return common::Ok();
  }

  common::Status Uninstall() override {
    if (auto s = RequireInstalled(); !s) return s;
    // The unit is disabled while its file is still there, because systemctl reads the [Install]
    // section to find the links to remove. If this fails, the file stays and Uninstall can be
    // tried again.
    if (auto s = Systemctl({"disable", UnitName()}); !s) return s;
    std::string path = UnitPath();
    if (::unlink(path.c_str()) != 0) {
      return common::Error(fmt::format("remove {}: {}", path, ErrnoText(errno)));
    }
    return Systemctl({"daemon-reload"});
  }

  common::Status Start() override {
    if (auto s = RequireInstalled(); !s) return s;
    return Systemctl({"start", UnitName()});
  }

  common::Status Stop() override {
    if (auto s = RequireInstalled(); !s) return s;
    if (auto s = Systemctl({"stop", UnitName()}); !s) return s;
    // The loop has no time limit of its own: it lasts until the unit is stopped or its state can't
    // be read. "failed" counts as stopped too, since nothing runs then.
    for (;;) {
      auto state = ActiveState();
      if (!state) return state.error();
      if (*state == "inactive" || *state == "failed") return common::Ok();
      std::this_thread::sleep_for(kStatePollInterval);
    }
  }

  common::Status Restart() override {
    if (auto s = Stop(); !s) return s;
    return Start();
  }

  // Signals arrive through a signalfd and messages from other threads through an eventfd, so one
  // poll loop handles both. The guards below are destroyed in reverse order, and that order
  // matters: first the stopper is joined, then wake_ is withdrawn, then the descriptors are closed
  // and the mask is restored.
  common::Status Run() override {
    sigset_t set, previous;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, &previous); rc != 0) {
      return common::Error(fmt::format("block signals: {}", ErrnoText(rc)));
    }
    // On every way out: the descriptors closed, signals that came after
    // the last one taken are dropped (they would end the process once
    // unblocked), and the mask restored.
    struct Cleanup {
      sigset_t* mask;
      int signals = -1, wake = -1;
      ~Cleanup() {
        if (signals >= 0) {
          signalfd_siginfo info;
          // The descriptor is non-blocking, so the loop ends as soon as no signal is pending.
          while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          }
          ::close(signals);
        }
        if (wake >= 0) ::close(wake);
        ::pthread_sigmask(SIG_SETMASK, mask, nullptr);
      }
    } cleanup{&previous};
    cleanup.signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (cleanup.signals < 0) return common::Error(fmt::format("signalfd: {}", ErrnoText(errno)));
    cleanup.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cleanup.wake < 0) return common::Error(fmt::format("eventfd: {}", ErrnoText(errno)));
    {
      std::lock_guard lock(runMu_);
      // Set before the program starts, so that a ReportReady from within Start already reaches the
      // loop. Flags left from an earlier run are cleared.
      wake_ = cleanup.wake;
      readyAsked_ = stopDone_ = false;
    }
    // Withdraws the descriptor number under the lock before Cleanup closes it; a late ReportReady
    // would otherwise write to a closed or reused descriptor.
    struct Unwake {
      SystemdService* self;
      ~Unwake() {
        std::lock_guard lock(self->runMu_);
        self->wake_ = -1;
      }
    } unwake{this};

    if (auto s = program_.Start(); !s) return s;
    const bool notify = !config_.interactive && !config_.notifySocket.empty();
    std::thread stopper;
    // Destroying a std::thread that is still joinable ends the process, so an early return has to
    // wait for the stopper here.
    struct Join {
      std::thread& thread;
      ~Join() {
        if (thread.joinable()) thread.join();
      }
    } join{stopper};

    for (;;) {
      pollfd waits[2] = {{cleanup.signals, POLLIN, 0}, {cleanup.wake, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return common::Error(fmt::format("poll: {}", ErrnoText(errno)));
      }
      if (waits[1].revents != 0) {
        // Reading sets the eventfd's counter back to zero. Several wake-ups may arrive as one, so
        // the count is ignored and the flags tell what happened.
        std::uint64_t count;
        (void)!::read(cleanup.wake, &count, sizeof count);
        bool ready, stopped;
        {
          std::lock_guard lock(runMu_);
          ready = std::exchange(readyAsked_, false);
          stopped = stopDone_;
        }
        if (stopped) {
          // The lock must not be held during the join, because the stopper takes it to store its
          // status.
          stopper.join();
          std::lock_guard lock(runMu_);
          return stopStatus_;
        }
        // Once a stop has begun, readiness is no longer announced. In a console the request is
        // simply dropped.
        if (ready && notify && !stopper.joinable()) {
          if (auto s = Notify(config_.notifySocket, "READY=1"); !s) {
            (void)program_.Stop();
            return s;
          }
        }
      }
      if (waits[0].revents == 0) continue;
      signalfd_siginfo info;
      // Reads until nothing is pending, as one poll may stand for several signals.
      while (::read(cleanup.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (info.ssi_signo) {
          case SIGINT:
          case SIGTERM:
            // The second stop request: at once, whatever is left.
            if (stopper.joinable()) EndProcess(0);
            // Sent before the stopper starts, so that StopTimeLimit is asked before Stop is at
            // work.
            if (notify) NotifyStopping();
            // On its own thread, so that this loop stays free to see a second stop request.
            stopper = std::thread([this] {
              common::Status status = program_.Stop();
              std::lock_guard lock(runMu_);
              stopStatus_ = std::move(status);
              stopDone_ = true;
              // Waking under the lock ensures that wake_ is still Run's open descriptor.
              WakeLocked();
            });
            break;
          case SIGHUP:
            // Runs in this loop: later signals wait until it returns. A SIGHUP during a stop still
            // gets here, so Reload can overlap with Stop.
            program_.Reload();
            break;
          default:
            break;
        }
      }
    }
  }

  // Only leaves a request; the loop in Run sends the message. Before Run has set wake_, the
  // request is lost, because Run clears the flag.
  void ReportReady() override {
    std::lock_guard lock(runMu_);
    readyAsked_ = true;
    WakeLocked();
  }

  // Works on the caller's thread without the loop, so the text goes out even if the process ends
  // right afterwards. Failures to log or notify are ignored.
  void ReportFailure(std::string_view text) override {
    if (auto log = Logger()) (*log)->Error(text);
    if (!config_.notifySocket.empty())
      (void)Notify(config_.notifySocket, "STATUS=" + std::string(text));
  }

  common::Result<std::shared_ptr<service::Logger>> Logger() override {
    // The first call creates the logger and later calls share it. mu_ is separate from runMu_, so
    // logging doesn't hold up the loop.
    std::lock_guard lock(mu_);
    if (!logger_) {
      if (config_.interactive) {
        logger_ = NewConsoleLogger(config_.console ? *config_.console : std::cerr);
      } else {
        logger_ = NewSyslogLogger(def_.name);
      }
    }
    return logger_;
  }

  const Definition& definition() const override { return def_; }

 private:
  std::string UnitName() const { return def_.name + ".service"; }
  std::string UnitPath() const { return config_.unitDir + "/" + UnitName(); }

  common::Status RequireInstalled() const {
    struct stat st {};
    // lstat doesn't follow links, so a unit file that is a dangling symbolic link still counts as
    // installed.
    if (::lstat(UnitPath().c_str(), &st) == 0) return common::Ok();
    if (errno == ENOENT)
      return common::Error(fmt::format("service {} is not installed", def_.name));
    return common::Error(fmt::format("stat {}: {}", UnitPath(), ErrnoText(errno)));
  }

  common::Result<ProcessOutput> Call(std::vector<std::string> args) const {
    // The program's own path goes in front as args[0]; for "start" the vector becomes the
    // systemctl path, "start" and the unit name.
    args.insert(args.begin(), config_.systemctl);
    return RunProcess(config_.systemctl, args);
  }

  // A failed call's text: what systemctl said, or its exit status.
  static common::Error Failure(const std::vector<std::string>& args, const ProcessOutput& out) {
    std::string said = OneLine(out.err);
    if (!said.empty()) return common::Error(said);
    return common::Error(
        fmt::format("systemctl {} exited with status {}", fmt::join(args, " "), out.exitStatus));
  }

  common::Status Systemctl(const std::vector<std::string>& args) const {
    auto out = Call(args);
    if (!out) return out.error();
    if (out->exitStatus != 0) return Failure(args, *out);
    return common::Ok();
  }

  // The unit's state as `systemctl is-active` names it ("active",
  // "inactive", "failed", "activating", "deactivating", ...). is-active ends
  // with a non-zero status for every state but "active", so only a missing
  // answer counts as a failure.
  common::Result<std::string> ActiveState() const {
    std::vector<std::string> args = {"is-active", UnitName()};
    auto out = Call(args);
    if (!out) return out.error();
    std::string state = OneLine(out->out);
    if (state.empty()) return Failure(args, *out);
    return state;
  }

  // "STOPPING=1", and how long the stop may take when the program knows.
  void NotifyStopping() {
    (void)Notify(config_.notifySocket, "STOPPING=1");
    auto limit = program_.StopTimeLimit();
    if (limit.count() <= 0) return;
    // A limit of 30 s gives 40 s with the slack, sent as 40000000.
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit + kStopTimeSlack);
    (void)Notify(config_.notifySocket, fmt::format("EXTEND_TIMEOUT_USEC={}", usec.count()));
  }

  // Under runMu_: Run's wait wakes up (when Run waits at all).
  void WakeLocked() {
    if (wake_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Held by reference: the program must outlive the service.
  Program& program_;
  Definition def_;
  Config config_;
  std::mutex mu_;
  std::shared_ptr<service::Logger> logger_;

  // What the program's threads tell Run's wait, under runMu_.
  std::mutex runMu_;
  int wake_ = -1;  // Run's eventfd while it runs
  bool readyAsked_ = false;
  bool stopDone_ = false;
  // Holds the outcome of Stop once stopDone_ is true.
  common::Status stopStatus_;
};

}  // namespace

common::Result<Config> Config::FromEnvironment() {
  Config config;
  // An unset or empty variable leaves the default in target; a relative path is an error and
  // leaves target unchanged.
  auto absolute = [](const char* name, std::string& target) -> common::Status {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return common::Ok();
    if (v[0] != '/') return common::Error(fmt::format("{} must be an absolute path: {}", name, v));
    target = v;
    return common::Ok();
  };
  if (auto s = absolute("TIDEWIRE_SYSTEMCTL", config.systemctl); !s) return s.error();
  if (auto s = absolute("TIDEWIRE_UNIT_DIR", config.unitDir); !s) return s.error();
  // The variable's presence alone decides, whatever its value.
  config.interactive = std::getenv("INVOCATION_ID") == nullptr;
  if (const char* n = std::getenv("NOTIFY_SOCKET")) config.notifySocket = n;
  return config;
}

common::Result<std::unique_ptr<Service>> New(Program& program, Definition definition,
                                             Config config) {
  if (!ValidServiceName(definition.name)) {
    return common::Error(fmt::format("invalid service name [{}]", definition.name));
  }
  // Checked here as well, since a Config can be filled in without FromEnvironment.
  if (config.systemctl.empty() || config.systemctl[0] != '/') {
    return common::Error(fmt::format("systemctl must be an absolute path: {}", config.systemctl));
  }
  if (definition.executable.empty()) {
    auto exe = common::platform::ExecutablePath();
    if (!exe) return exe.error();
    definition.executable = std::move(*exe);
  }
  return std::unique_ptr<Service>(
      std::make_unique<SystemdService>(program, std::move(definition), std::move(config)));
}

// _exit runs no exit handlers and flushes no stdio buffers, so both the C++ and the C streams are
// flushed by hand first.
void EndProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace service
