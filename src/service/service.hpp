// The platform service layer: registering, controlling and running tidewire
// as a system service, its error log, and the console interrupt. The build
// picks one implementation of this header.
//
// On Linux the service manager is systemd: a unit file <name>.service in the
// unit directory, `systemctl` for enable/disable/start/stop/is-active, syslog
// for the service's errors (the service name is the syslog identifier), and
// SIGINT/SIGTERM as the console interrupt and the stop control. The manager
// is reached through one seam, Config: the systemctl program and the unit
// directory come from there, so a stand-in can take the manager's place.
//
// On Windows the service manager is the service control manager (an
// automatic-start service of its own process running as LocalSystem), the
// error log is the Application event log (the service name is the event
// source), the console interrupt is Ctrl+C, Ctrl+Break or closing the
// console, and the stop control is the manager's stop or shutdown control.
// Config's systemctl, unitDir and notifySocket are not used there.
//
// Usage by the entry point:
//
//   auto config = service::Config::FromEnvironment();
//   auto svc = service::New(program, definition, *config);
//   auto log = (*svc)->Logger();
//   service::Control(**svc, "install");   // or (*svc)->Run();
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace service {

// What the service manager is told about the service.
struct Definition {
  std::string name;         // "vcorws" or "vcorws-<suffix>"
  std::string displayName;  // shown by the manager (the unit's Description=)
  std::string description;  // longer text (a comment at the head of the unit)
  // Absolute path of the program the manager starts, with no arguments.
  // Empty: the running executable (/proc/self/exe; on Windows the path
  // GetModuleFileName gives).
  std::string executable;
};

// Where the service manager is and how this process was started.
struct Config {
  // The systemctl program, run without a shell. Must be an absolute path.
  std::string systemctl = "/usr/bin/systemctl";
  // The directory that holds the unit file.
  std::string unitDir = "/etc/systemd/system";
  // False when the service manager started this process.
  bool interactive = true;
  // The manager's readiness socket (sd_notify protocol); empty: none.
  std::string notifySocket;
  // Where the console logger writes; nullptr: standard error.
  std::ostream* console = nullptr;

  // Linux: TIDEWIRE_SYSTEMCTL and TIDEWIRE_UNIT_DIR override the two paths;
  // INVOCATION_ID (set by systemd for every service it starts) marks a
  // non-interactive run; NOTIFY_SOCKET gives the readiness socket. Fails when
  // TIDEWIRE_SYSTEMCTL or TIDEWIRE_UNIT_DIR is given but not absolute.
  // Windows: the run is non-interactive when the parent process is the
  // service control manager (services.exe); fails only when the processes
  // can't be listed.
  static common::Result<Config> FromEnvironment();
};

// The program the service runs. Start must return promptly: the work runs
// on a thread of the program's own.
class Program {
 public:
  virtual ~Program() = default;
  virtual common::Status Start() = 0;
  // Stops the program and returns once it has finished stopping (for
  // tidewire: its drain). Run calls it at most once, on a thread of its
  // own, so that a second stop request can still end the process at once.
  virtual common::Status Stop() = 0;
  // The longest Stop takes, as far as the program knows now; zero: not
  // known. Asked when a stop begins, so that the service manager waits that
  // long.
  virtual std::chrono::milliseconds StopTimeLimit() const { return {}; }
  // Under the service manager: how the program reports a failure that ends
  // it (start-up stopped, serving failed), so that the manager shows the
  // failure instead of a clean stop. Not called in a console.
  using FailureReport = std::function<void(std::string_view)>;
  virtual void SetFailureReport(FailureReport) {}
  // The reload control (SIGHUP; on Windows the manager's parameter-change
  // control): take renewed files (the certificate) without stopping. Runs
  // on the service layer's thread; reports its outcome itself.
  virtual void Reload() {}
  // How the program reports that it is ready (serving), from any thread:
  // Service::ReportReady. Set before Start.
  using ReadyReport = std::function<void()>;
  virtual void SetReadyReport(ReadyReport) {}
};

// The service's own error log: standard error in a console ("E: hh:mm:ss
// text"), syslog under the service manager (on Windows error events with
// identifier 3 in the Application event log).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Error(std::string_view text) = 0;
};

class Service {
 public:
  virtual ~Service() = default;

  // Writes the unit file and enables it (start at boot). Fails with
  // "service %s already exists" when the unit file is there already; a unit
  // that can't be enabled is removed again.
  // Windows: creates the service and registers its name as an event source
  // of the Application log; fails with "service %s already exists" when the
  // manager knows the name, and with "SetupEventLogSource() failed: %s"
  // (the service is deleted again) unless the source existed already.
  virtual common::Status Install() = 0;
  // Disables the unit, removes its file and reloads the manager. Fails with
  // "service %s is not installed" when there is no unit file.
  // Windows: deletes the service and its event source; fails with "service
  // %s is not installed" or "RemoveEventLogSource() failed: %s".
  virtual common::Status Uninstall() = 0;
  virtual common::Status Start() = 0;
  // Stops the service, then asks its state every 50 ms until it is stopped.
  virtual common::Status Stop() = 0;
  // Stop, then Start.
  virtual common::Status Restart() = 0;

  // Runs the program: Start, then wait for SIGINT or SIGTERM, then Stop
  // (on a thread of its own) and return when it returns. A second SIGINT
  // or SIGTERM meanwhile ends the process at once with status 0. Under the
  // service manager "READY=1" is sent when the program reports readiness
  // (ReportReady), and when the stop begins "STOPPING=1" and, when the
  // program gives its StopTimeLimit, "EXTEND_TIMEOUT_USEC=" with that time
  // and ten seconds more, so that systemd waits for the stop even past the
  // unit's TimeoutStopSec=. Each SIGHUP meanwhile calls the program's
  // Reload. SIGINT, SIGTERM and SIGHUP must not be handled elsewhere; Run
  // blocks them in the calling thread before Start, so every thread the
  // program starts inherits the block.
  // Windows, console: Start, wait for Ctrl+C, Ctrl+Break or the console's
  // closing, Stop; a second Ctrl+C or Ctrl+Break ends the process at once.
  // Under the manager: start pending until the program reports readiness,
  // then running (taking the stop and shutdown controls, and the
  // parameter-change control as Reload); on stop or shutdown,
  // stop pending (its checkpoint moving on every second while Stop runs,
  // so that the manager does not give up on it), Stop, stopped. A failed
  // Start or Stop is reported as stopped with the service-specific exit
  // code 1. Must be called from the main thread.
  virtual common::Status Run() = 0;

  // While Run runs, any thread: the program is ready. Under the service
  // manager it is told ("READY=1"; on Windows the running state, and the
  // stop control is taken from then on); a failure to tell it ends the run
  // with that failure, as a failed Start does. In a console nothing.
  virtual void ReportReady() = 0;

  // Under the service manager, while Run runs: the program has failed and
  // is about to end the process. The text goes to the service's log and to
  // the manager: systemd's status line ("STATUS=" when there is a readiness
  // socket); on Windows the service is reported stopped with the
  // service-specific exit code 1, and Run leaves the ending to the program
  // (it returns the run's status only if the process is still there 30
  // seconds later).
  virtual void ReportFailure(std::string_view text) = 0;

  // The logger for the way this process runs (console or service manager).
  virtual common::Result<std::shared_ptr<service::Logger>> Logger() = 0;

  virtual const Definition& definition() const = 0;
};

// Checks the definition (a name of letters, digits, "-", "_" and "." only)
// and finds the executable's path when none is given.
common::Result<std::unique_ptr<Service>> New(Program& program, Definition definition,
                                             Config config);

// Carries out one of the actions "start", "stop", "restart", "install" and
// "uninstall"; any other word fails with "unknown action %s".
common::Status Control(Service& service, std::string_view action);

// Flushes standard output and standard error and ends the process at once
// with the status, without running destructors: threads that still serve
// need not be stopped first.
[[noreturn]] void EndProcess(int status);

}  // namespace service
