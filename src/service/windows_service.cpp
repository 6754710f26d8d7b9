// The service layer on Windows: the service control manager, the
// Application event log and the console's control events.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/platform.hpp"
#include "service/loggers.hpp"
#include "service/service.hpp"
#include "service/shared.hpp"
#include "service/windows_text.hpp"

namespace service {
namespace {

constexpr auto kStatePollInterval = std::chrono::milliseconds(50);
// How long the manager is told to wait for a start in progress.
constexpr DWORD kPendingWaitHint = 30000;
// While a stop is in progress its checkpoint moves on this often, each
// time with the wait hint below, so that the manager sees it progress for
// as long as the program drains.
constexpr DWORD kStopProgressInterval = 1000;
constexpr DWORD kStopWaitHint = 5000;
// How long Run waits for the program to end the process after it reported
// its failure.
constexpr DWORD kEndAfterFailureWait = 30000;

// Where the event sources of the Application log are registered.
constexpr std::wstring_view kEventSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// EventCreate's message table reads "%1" for identifiers 1 to 1000.
constexpr std::wstring_view kEventMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";
constexpr DWORD kEventTypes =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

// A service manager handle, closed on every way out.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(ScHandle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// The manager starts the binary path as a command line: a path with a
// space is quoted so that it is not read as a shorter path and arguments.
std::wstring BinaryPath(const std::string& executable) {
  std::wstring path = Wide(executable);
  if (path.find(L' ') == std::wstring::npos) return path;
  return L"\"" + path + L"\"";
}

std::wstring EventSourceKey(const std::wstring& name) {
  return std::wstring(kEventSourceKey) + name;
}

// Registers the name as an event source of the Application log. Fails with
// "<key> registry key already exists" when it is registered already.
common::Status SetupEventLogSource(const std::wstring& name) {
  std::wstring path = EventSourceKey(name);
  HKEY key = nullptr;
  DWORD disposition = 0;
  LSTATUS rc =
      ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) return SystemError(static_cast<unsigned long>(rc));
  if (disposition == REG_OPENED_EXISTING_KEY) {
    ::RegCloseKey(key);
    return common::Error(Narrow(path) + " registry key already exists");
  }
  std::wstring file(kEventMessageFile);
  DWORD types = kEventTypes;
  rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    // A half-made source would read as an existing one at the next install.
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    return SystemError(static_cast<unsigned long>(rc));
  }
  return common::Ok();
}

common::Status RemoveEventLogSource(const std::wstring& name) {
  LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventSourceKey(name).c_str());
  if (rc != ERROR_SUCCESS) return SystemError(static_cast<unsigned long>(rc));
  return common::Ok();
}

// The executable name of the parent process ("" when it has ended).
common::Result<std::wstring> ParentExecutableName() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return LastError("list the processes: ");
  auto find = [snapshot](DWORD pid, PROCESSENTRY32W& found) {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == pid) {
        found = entry;
        return true;
      }
    }
    return false;
  };
  std::wstring name;
  PROCESSENTRY32W self{}, parent{};
  if (find(::GetCurrentProcessId(), self) && find(self.th32ParentProcessID, parent)) {
    name = parent.szExeFile;
  }
  ::CloseHandle(snapshot);
  return name;
}

// The console's control events end a console run. The handler gets no
// context: these are the run's, set before the handler is installed.
HANDLE g_consoleStop = nullptr;
HANDLE g_consoleStopped = nullptr;
LONG g_consoleStopRequests = 0;

BOOL WINAPI ConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The second one: at once, whatever the stop has left.
      if (::InterlockedExchange(&g_consoleStopRequests, 1) != 0) EndProcess(0);
      ::SetEvent(g_consoleStop);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The system ends the process once the handler returns (or after five
      // seconds): give the program its Stop first, for as long as it may.
      ::InterlockedExchange(&g_consoleStopRequests, 1);
      ::SetEvent(g_consoleStop);
      ::WaitForSingleObject(g_consoleStopped, 4500);
      return TRUE;
    default:
      return FALSE;
  }
}

class WindowsService;
// The service that runs under the manager: the service's main function
// gets no context.
WindowsService* g_running = nullptr;

class WindowsService final : public Service {
 public:
  WindowsService(Program& program, Definition definition, Config config)
      : program_(program), def_(std::move(definition)), config_(std::move(config)) {}

  common::Status Install() override {
    auto manager = Connect(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!manager) return manager.error();
    std::wstring name = Wide(def_.name);
    if (ScHandle existing(::OpenServiceW(manager->get(), name.c_str(), SERVICE_QUERY_STATUS));
        existing) {
      return AlreadyExists();
    }
    // The manager refuses a display name that another service has, so a
    // service whose name has a suffix ("vcorws-<suffix>", a second server
    // beside "vcorws") shows its name after the common display name.
    std::wstring display = Wide(def_.displayName);
    if (def_.name.find('-') != std::string::npos) display += L" (" + name + L")";
    std::wstring binary = BinaryPath(def_.executable);
    ScHandle svc(::CreateServiceW(manager->get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
    if (!svc) {
      if (::GetLastError() == ERROR_SERVICE_EXISTS) return AlreadyExists();
      return LastError();
    }
    std::wstring description = Wide(def_.description);
    SERVICE_DESCRIPTIONW text{description.data()};
    if (!::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &text)) {
      common::Error e = LastError();
      ::DeleteService(svc.get());
      return e;
    }
    if (auto s = SetupEventLogSource(name);
        !s && s.error().text.find("exists") == std::string::npos) {
      ::DeleteService(svc.get());
      return common::Error("SetupEventLogSource() failed: " + s.error().text, s.error().code);
    }
    return common::Ok();
  }

  common::Status Uninstall() override {
    auto manager = Connect(SC_MANAGER_CONNECT);
    if (!manager) return manager.error();
    std::wstring name = Wide(def_.name);
    ScHandle svc(::OpenServiceW(manager->get(), name.c_str(), DELETE));
    if (!svc) {
      if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        return common::Error(fmt::format("service {} is not installed", def_.name));
      }
      return LastError();
    }
    if (!::DeleteService(svc.get())) return LastError();
    if (auto s = RemoveEventLogSource(name); !s) {
      return common::Error("RemoveEventLogSource() failed: " + s.error().text, s.error().code);
    }
    return common::Ok();
  }

  common::Status Start() override {
    auto svc = Open(SERVICE_START);
    if (!svc) return svc.error();
    if (!::StartServiceW(svc->get(), 0, nullptr)) return LastError();
    return common::Ok();
  }

  common::Status Stop() override {
    auto svc = Open(SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!svc) return svc.error();
    SERVICE_STATUS status{};
    if (!::ControlService(svc->get(), SERVICE_CONTROL_STOP, &status)) return LastError();
    for (;;) {
      if (!::QueryServiceStatus(svc->get(), &status)) return LastError();
      if (status.dwCurrentState == SERVICE_STOPPED) return common::Ok();
      std::this_thread::sleep_for(kStatePollInterval);
    }
  }

  common::Status Restart() override {
    if (auto s = Stop(); !s) return s;
    return Start();
  }

  common::Status Run() override {
    if (config_.interactive) return RunInConsole();
    return RunUnderManager();
  }

  // Running once the program serves: until then the start is pending and
  // no control is taken.
  void ReportReady() override {
    if (config_.interactive) return;
    std::lock_guard lock(statusMu_);
    if (status_.dwCurrentState != SERVICE_START_PENDING) return;
    SetStatusLocked(SERVICE_RUNNING,
                    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE,
                    NO_ERROR, 0);
  }

  void ReportFailure(std::string_view text) override {
    if (auto log = Logger()) (*log)->Error(text);
    std::lock_guard lock(statusMu_);
    failureReported_ = true;
    SetStatusLocked(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1);
  }

  common::Result<std::shared_ptr<service::Logger>> Logger() override {
    std::lock_guard lock(loggerMu_);
    if (!logger_) {
      if (config_.interactive) {
        logger_ = NewConsoleLogger(config_.console ? *config_.console : std::cerr);
      } else {
        auto log = NewEventLogLogger(def_.name);
        if (!log) return log.error();
        logger_ = std::move(*log);
      }
    }
    return logger_;
  }

  const Definition& definition() const override { return def_; }

 private:
  static common::Result<ScHandle> Connect(DWORD access) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
    if (!manager) return LastError();
    return manager;
  }

  common::Result<ScHandle> Open(DWORD access) const {
    auto manager = Connect(SC_MANAGER_CONNECT);
    if (!manager) return manager.error();
    std::wstring name = Wide(def_.name);
    ScHandle svc(::OpenServiceW(manager->get(), name.c_str(), access));
    if (!svc) return LastError();
    return svc;
  }

  common::Error AlreadyExists() const {
    return common::Error(fmt::format("service {} already exists", def_.name));
  }

  common::Status RunInConsole() {
    g_consoleStopRequests = 0;
    g_consoleStop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_consoleStopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_consoleStop == nullptr || g_consoleStopped == nullptr) return LastError("CreateEvent: ");
    // A process started in a new process group ignores Ctrl+C until told.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    if (!::SetConsoleCtrlHandler(ConsoleControl, TRUE)) return LastError("SetConsoleCtrlHandler: ");
    if (auto s = program_.Start(); !s) {
      ::SetConsoleCtrlHandler(ConsoleControl, FALSE);
      return s;
    }
    ::WaitForSingleObject(g_consoleStop, INFINITE);
    auto status = program_.Stop();
    // The events stay: a close handler may still be waiting on them.
    ::SetEvent(g_consoleStopped);
    return status;
  }

  common::Status RunUnderManager() {
    std::wstring name = Wide(def_.name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMain}, {nullptr, nullptr}};
    g_running = this;
    if (!::StartServiceCtrlDispatcherW(table)) return LastError("StartServiceCtrlDispatcher: ");
    bool failed;
    {
      std::lock_guard lock(statusMu_);
      failed = failureReported_;
    }
    // After a failure report the program ends the process itself, with
    // its own status; returning would end it with the run's.
    if (failed) ::Sleep(kEndAfterFailureWait);
    std::lock_guard lock(statusMu_);
    return runStatus_;
  }

  static void WINAPI ServiceMain(DWORD, LPWSTR*) { g_running->Serve(); }

  static DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<WindowsService*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        ::SetEvent(self->stop_);
        return NO_ERROR;
      case SERVICE_CONTROL_PARAMCHANGE:
        self->program_.Reload();
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE: {
        std::lock_guard lock(self->statusMu_);
        if (!self->stopped_) ::SetServiceStatus(self->statusHandle_, &self->status_);
        return NO_ERROR;
      }
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // The service's main function, on a thread of the dispatcher's.
  void Serve() {
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::wstring name = Wide(def_.name);
    SERVICE_STATUS_HANDLE handle =
        ::RegisterServiceCtrlHandlerExW(name.c_str(), ControlHandler, this);
    if (handle == nullptr || stop_ == nullptr) {
      // Nothing can tell the manager: log and end.
      common::Error e = LastError("RegisterServiceCtrlHandlerEx: ");
      if (auto log = Logger()) (*log)->Error(e.text);
      EndProcess(1);
    }
    {
      std::lock_guard lock(statusMu_);
      statusHandle_ = handle;
    }
    SetStatus(SERVICE_START_PENDING);
    if (auto s = program_.Start(); !s) {
      Finish(s);
      return;
    }
    // ReportReady turns it running; the stop control comes only then.
    ::WaitForSingleObject(stop_, INFINITE);
    Finish(StopWithProgress());
  }

  // Stop on a thread of its own, while the stop-pending state's checkpoint
  // moves on every second.
  common::Status StopWithProgress() {
    SetStatus(SERVICE_STOP_PENDING);
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr) return program_.Stop();
    common::Status status;
    std::thread stopper([&] {
      status = program_.Stop();
      ::SetEvent(done);
    });
    while (::WaitForSingleObject(done, kStopProgressInterval) == WAIT_TIMEOUT)
      SetStatus(SERVICE_STOP_PENDING);
    stopper.join();
    ::CloseHandle(done);
    return status;
  }

  // The run's outcome, then the stopped state: a failure as the
  // service-specific exit code 1.
  void Finish(common::Status status) {
    std::lock_guard lock(statusMu_);
    bool ok = status.ok();
    runStatus_ = std::move(status);
    SetStatusLocked(SERVICE_STOPPED, 0, ok ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR, ok ? 0 : 1);
  }

  void SetStatus(DWORD state, DWORD accepted = 0) {
    std::lock_guard lock(statusMu_);
    SetStatusLocked(state, accepted, NO_ERROR, 0);
  }

  // Once stopped is reported nothing else is: the manager may end the
  // process, and a late "running" must not hide a failure.
  void SetStatusLocked(DWORD state, DWORD accepted, DWORD exitCode, DWORD specificExitCode) {
    if (stopped_ || statusHandle_ == nullptr) return;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = accepted;
    status_.dwWin32ExitCode = exitCode;
    status_.dwServiceSpecificExitCode = specificExitCode;
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    status_.dwWaitHint = pending ? kPendingWaitHint : 0;
    if (state == SERVICE_STOP_PENDING) status_.dwWaitHint = kStopWaitHint;
    stopped_ = state == SERVICE_STOPPED;
    ::SetServiceStatus(statusHandle_, &status_);
  }

  Program& program_;
  Definition def_;
  Config config_;
  std::mutex loggerMu_;
  std::shared_ptr<service::Logger> logger_;

  HANDLE stop_ = nullptr;
  std::mutex statusMu_;
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  SERVICE_STATUS status_{};
  bool stopped_ = false;
  bool failureReported_ = false;
  common::Status runStatus_;
};

}  // namespace

common::Result<Config> Config::FromEnvironment() {
  Config config;
  config.systemctl.clear();
  config.unitDir.clear();
  // The service control manager starts a service's process itself; its
  // children, and every process started any other way, have another parent.
  auto parent = ParentExecutableName();
  if (!parent) return parent.error();
  config.interactive =
      ::CompareStringOrdinal(parent->c_str(), -1, L"services.exe", -1, TRUE) != CSTR_EQUAL;
  return config;
}

common::Result<std::unique_ptr<Service>> New(Program& program, Definition definition,
                                             Config config) {
  if (!ValidServiceName(definition.name)) {
    return common::Error(fmt::format("invalid service name [{}]", definition.name));
  }
  if (definition.executable.empty()) {
    auto exe = common::platform::ExecutablePath();
    if (!exe) return exe.error();
    definition.executable = std::move(*exe);
  }
  return std::unique_ptr<Service>(
      std::make_unique<WindowsService>(program, std::move(definition), std::move(config)));
}

void EndProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace service
