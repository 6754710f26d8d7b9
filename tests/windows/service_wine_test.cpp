// tidewire.exe as a Windows service under Wine, driven from Linux: install
// and uninstall (the registry the service manager keeps), start, stop and
// restart through Wine's service control manager with the service answering
// HTTP, a failure at start-up (the error event and the service's own exit
// code), a console run ended by Ctrl+C, and the service layer's process
// functions through process_probe.exe.
//
// Not a ctest test: scripts/wine_test.sh runs it after the Windows build. Needs
// TIDEWIRE_WINDOWS_BIN, the directory holding tidewire.exe, and finds
// process_probe.exe as TIDEWIRE_WINDOWS_PROBE, in that directory, or in the
// Windows build's tests/windows beside it.
//
// The test makes a prefix of its own under its build directory (whatever
// WINEPREFIX says), with a persistent wineserver for the whole run:
// services.exe and the services it starts write their eventlog debug
// channel, where Wine's ReportEvent puts the events, to a file of the
// test's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "raw_socket.hpp"
#include "raw_ws_client.hpp"
#include "temp_dir.hpp"
#include "webhook_standin.hpp"
#include "wine.hpp"
#include "ws_frames.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using wine::Outcome;
using wine::ReadFile;

std::string Describe(const Outcome& o) {
  return "status " + std::to_string(o.status) + "\nstdout:\n" + o.out + "\nstderr:\n" + o.err;
}

// The lines of a text without their line ends (CR LF from Windows).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The lines of the command stage, each without the "yyyy/mm/dd hh:mm:ss "
// prefix every one of them carries (a line without it fails).
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(text)) {
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "[0-9]{4}/[0-1][0-9]/[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] .*"));
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return lines;
}

// Wine's name for a Linux path: drive Z: is the root.
std::string WindowsPath(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::optional<std::string> Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::string FindProgram(const char* variable, const std::vector<std::string>& names,
                        const std::vector<std::string>& paths) {
  if (const char* v = std::getenv(variable); v && *v) return v;
  for (const auto& p : paths)
    if (::access(p.c_str(), X_OK) == 0) return p;
  for (const auto& n : names)
    if (auto found = Which(n)) return *found;
  return "";
}

// A prefix of its own and its wineserver, for the whole test executable.
class ServicePrefix {
 public:
  explicit ServicePrefix(std::string dir) : dir_(std::move(dir)) {}

  // Creates the prefix, then starts it again under a persistent wineserver.
  // Creating it runs two services.exe one after the other, and the second
  // may come up before the first has gone, each with a database of its own;
  // the second start has one. Its first process, wineboot, starts
  // services.exe, which keeps wineboot's standard error and debug channels
  // and hands both to every service it starts.
  void Boot() {
    wine_ = FindProgram("WINE", {"wine", "wine64"}, {});
    if (wine_.empty() && ::access("/usr/lib/wine/wine64", X_OK) == 0)
      wine_ = "/usr/lib/wine/wine64";
    wineserver_ = FindProgram("WINESERVER", {"wineserver"},
                              {"/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"});
    ASSERT_FALSE(wine_.empty()) << "wine not found (set WINE)";
    ASSERT_FALSE(wineserver_.empty()) << "wineserver not found (set WINESERVER)";

    Outcome init = Run({"wineboot", "-i"}, 180s);
    ASSERT_EQ(init.status, 0) << "wineboot -i: " << Describe(init);
    support::ChildProcess wait(wineserver_, {"-w"}, Env("-all"), "/dev/null", "/dev/null");
    ASSERT_EQ(wait.Wait(60s).status, 0) << "wineserver -w";

    server_ = std::make_unique<support::ChildProcess>(
        wineserver_, std::vector<std::string>{"-f", "-p"}, Env("-all"), dir_ + "/wineserver.out",
        dir_ + "/wineserver.err");
    support::ChildProcess boot(wine_, {"wineboot"}, Env(kServicesDebug), dir_ + "/wineboot.out",
                               ServicesLogPath());
    ASSERT_EQ(boot.Wait(60s).status, 0) << "wineboot: " << ReadFile(ServicesLogPath());
    // Without it every command would start a server of its own, which
    // ends with the command, and services.exe with it.
    std::string stat = ReadFile("/proc/" + std::to_string(server_->pid()) + "/stat");
    auto close = stat.rfind(')');
    ASSERT_TRUE(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
        << "the persistent wineserver ended: " << ReadFile(dir_ + "/wineserver.err");
    EXPECT_EQ(ServicesProcesses(), 1u);
  }

  // The prefix's services.exe processes.
  std::size_t ServicesProcesses() const {
    std::size_t n = 0;
    std::string prefix = "WINEPREFIX=" + dir_ + "/prefix";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
      if (cmdline.find("\\services.exe") == std::string::npos) continue;
      std::string env = ReadFile(entry.path().string() + "/environ");
      if ((std::string(1, '\0') + env).find(std::string(1, '\0') + prefix + '\0') !=
          std::string::npos)
        ++n;
    }
    return n;
  }

  void Shutdown() {
    if (!server_) return;
    support::ChildProcess kill(wineserver_, {"-k"}, Env("-all"), "/dev/null", "/dev/null");
    kill.Wait(60s);
    server_->Wait(30s);
    server_.reset();
  }

  // `wine args...` with standard output and error in files of their own.
  std::unique_ptr<support::ChildProcess> Start(const std::vector<std::string>& args,
                                               const std::string& outPath,
                                               const std::string& errPath) const {
    return std::make_unique<support::ChildProcess>(wine_, args, Env("-all"), outPath, errPath);
  }

  Outcome Run(const std::vector<std::string>& args, std::chrono::seconds limit = 60s) {
    std::string base = dir_ + "/run-" + std::to_string(++runs_);
    auto child = Start(args, base + ".out", base + ".err");
    auto exit = child->Wait(limit);
    Outcome o{exit.status, ReadFile(base + ".out"), ReadFile(base + ".err")};
    if (exit.timedOut) o.err += "\n(killed: did not end in time)";
    return o;
  }

  // What services.exe and the services it started have written so far.
  std::string ServicesLog() const { return ReadFile(ServicesLogPath()); }

  // The values of a registry key (name -> type and data), or nothing when
  // the key is missing.
  std::optional<std::map<std::string, std::pair<std::string, std::string>>> RegistryKey(
      const std::string& key) {
    Outcome o = Run({"reg", "query", key});
    if (o.status != 0) return std::nullopt;
    std::map<std::string, std::pair<std::string, std::string>> values;
    for (const std::string& line : Lines(o.out)) {
      // "    Name    REG_TYPE    data"
      if (line.rfind("    ", 0) != 0) continue;
      std::vector<std::string> parts;
      std::size_t at = 4;
      for (std::size_t next;
           (next = line.find("    ", at)) != std::string::npos && parts.size() < 2; at = next + 4)
        parts.push_back(line.substr(at, next - at));
      parts.push_back(line.substr(at));
      if (parts.size() == 3) values[parts[0]] = {parts[1], parts[2]};
    }
    return values;
  }

  const std::string& dir() const { return dir_; }

 private:
  // The eventlog channel's errors (the events' texts) and advapi's notes
  // (RegisterEventSource's source, ReportEvent's type and identifier).
  static constexpr const char* kServicesDebug = "-all,err+eventlog,fixme+advapi";

  std::string ServicesLogPath() const { return dir_ + "/services.log"; }

  std::vector<std::string> Env(const std::string& debug) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("WINE") || v.starts_with("DISPLAY=")) continue;
      env.emplace_back(v);
    }
    env.push_back("WINEPREFIX=" + dir_ + "/prefix");
    env.push_back("WINEDEBUG=" + debug);
    env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    return env;
  }

  std::string dir_;
  std::string wine_, wineserver_;
  std::unique_ptr<support::ChildProcess> server_;
  int runs_ = 0;
};

std::string g_windowsBin;  // TIDEWIRE_WINDOWS_BIN
std::string g_probe;       // TIDEWIRE_WINDOWS_PROBE
ServicePrefix* g_wine = nullptr;

class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<support::TempDir>("wine", TIDEWIRE_TEST_TMP);
    wine_ = std::make_unique<ServicePrefix>(dir_->Path());
    g_wine = wine_.get();
    auto started = std::chrono::steady_clock::now();
    wine_->Boot();
    std::cout << "Wine prefix ready in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
  }
  void TearDown() override {
    wine_->Shutdown();
    g_wine = nullptr;
    wine_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<support::TempDir> dir_;
  std::unique_ptr<ServicePrefix> wine_;
};

// A private copy of tidewire.exe: <root>/bin/tidewire.exe with its default
// configuration in <root>/data/rserver.conf.
class Installation {
 public:
  explicit Installation(const std::string& name) : root_(g_wine->dir() + "/" + name) {
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/data");
    fs::copy_file(g_windowsBin + "/tidewire.exe", executable(),
                  fs::copy_options::overwrite_existing);
  }
  ~Installation() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  std::string executable() const { return root_ + "/bin/tidewire.exe"; }
  std::string windowsExecutable() const { return WindowsPath(executable()); }
  void WriteConfig(const std::string& text) const {
    std::ofstream(root_ + "/data/rserver.conf", std::ios::binary) << text;
  }
  Outcome Run(const std::vector<std::string>& args) {
    std::vector<std::string> all{executable()};
    all.insert(all.end(), args.begin(), args.end());
    return g_wine->Run(all);
  }
  std::unique_ptr<support::ChildProcess> Start(const std::vector<std::string>& args) {
    std::vector<std::string> all{executable()};
    all.insert(all.end(), args.begin(), args.end());
    return g_wine->Start(all, root_ + ".out", root_ + ".err");
  }
  Outcome Output(int status) const {
    return {status, ReadFile(root_ + ".out"), ReadFile(root_ + ".err")};
  }

 private:
  std::string root_;
};

// Polls `done` every 50 ms until it holds or `limit` has passed.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

bool Answers(int port) {
  return Eventually([&] {
    return testsupport::StatusLine(port, std::chrono::seconds(10)).starts_with("HTTP/1.1 ");
  });
}

// The live (not zombie) processes whose command line names `windowsPath`.
std::vector<pid_t> ProcessesOf(const std::string& windowsPath) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    if (cmdline.find(windowsPath) == std::string::npos) continue;
    std::string stat = ReadFile(entry.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    pids.push_back(std::stoi(name));
  }
  return pids;
}

// The service's state as `sc query` shows it.
struct ServiceState {
  int state = 0;  // SERVICE_STOPPED 1, SERVICE_RUNNING 4, ...
  int exitCode = 0;
  int serviceExitCode = 0;
};

std::optional<ServiceState> QueryService(const std::string& name) {
  Outcome o = g_wine->Run({"sc", "query", name});
  if (o.status != 0) return std::nullopt;
  ServiceState s;
  for (const std::string& line : Lines(o.out)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    int value = std::atoi(line.c_str() + colon + 1);
    if (key == "STATE") s.state = value;
    if (key == "WIN32_EXIT_CODE") s.exitCode = value;
    if (key == "SERVICE_EXIT_CODE") s.serviceExitCode = value;
  }
  return s;
}

constexpr int kStopped = 1;
const std::string kServicesKey = "HKLM\\System\\CurrentControlSet\\Services";
const std::string kEventSourcesKey = kServicesKey + "\\EventLog\\Application";

class WineServiceTest : public ::testing::Test {
 protected:
  // Whatever a test left installed goes, stopped first: the manager
  // deletes a running service only once it stops.
  void TearDown() override {
    struct Left {
      std::string name;
      std::vector<std::string> uninstall;
    };
    for (const Left& left :
         {Left{"vcorws", {"uninstall"}}, Left{"vcorws-a.b_c-1", {"uninstall", "a.b_c-1"}}}) {
      auto state = QueryService(left.name);
      if (!state) continue;
      Installation cleaner("cleaner");
      if (state->state != kStopped) g_wine->Run({"sc", "stop", left.name});
      Eventually([&] {
        auto s = QueryService(left.name);
        return !s || s->state == kStopped;
      });
      Outcome o = cleaner.Run(left.uninstall);
      EXPECT_EQ(o.status, 0) << "left installed: " << left.name << "\n" << Describe(o);
    }
  }

  // Starts the installed service through tidewire.exe. Wine's manager may
  // have started it already (it starts automatic-start services by itself:
  // "already running") or keep its database locked for a moment after an
  // install ("locked"): the first counts as started, the second is retried
  // for up to 30 seconds.
  static void StartService(Installation& app) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      Outcome o = app.Run({"start"});
      if (o.status == 0) {
        EXPECT_EQ(o.err, "");
        return;
      }
      if (o.err.find("already running") != std::string::npos) return;
      if (o.err.find("locked") != std::string::npos &&
          std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      FAIL() << "start: " << Describe(o);
    }
  }
};

TEST_F(WineServiceTest, InstallRegistersTheServiceAndItsEventSourceSilently) {
  Installation app("install");
  Outcome o = app.Run({"install"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");

  auto service = g_wine->RegistryKey(kServicesKey + "\\vcorws");
  ASSERT_TRUE(service.has_value());
  auto value = [&](const std::string& name) { return (*service)[name].second; };
  EXPECT_EQ(value("DisplayName"), "Vellicor real time server");
  EXPECT_EQ(value("Description"), "Real-time server used in some functions of Vellicor");
  EXPECT_EQ(value("ImagePath"), app.windowsExecutable());
  EXPECT_EQ(value("Type"), "0x10");  // its own process
  EXPECT_EQ(value("Start"), "0x2");  // automatic
  EXPECT_EQ(value("ErrorControl"), "0x1");
  EXPECT_EQ(value("ObjectName"), "LocalSystem");
  EXPECT_EQ(service->count("DelayedAutostart"), 0u);
  EXPECT_EQ(service->count("DependOnService"), 0u);

  auto source = g_wine->RegistryKey(kEventSourcesKey + "\\vcorws");
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ((*source)["EventMessageFile"],
            std::make_pair(std::string("REG_EXPAND_SZ"),
                           std::string("%SystemRoot%\\System32\\EventCreate.exe")));
  EXPECT_EQ((*source)["TypesSupported"],
            std::make_pair(std::string("REG_DWORD"), std::string("0x7")));

  o = app.Run({"install"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_THAT(Messages(o.err), ElementsAre("Failed to install Vellicor real time server: service "
                                           "vcorws already exists"));
  EXPECT_EQ(o.out, "");
}

// A second server beside vcorws: the manager wants display names of its
// own, so the suffixed one shows its name after the common display name.
TEST_F(WineServiceTest, InstallAndUninstallWithASuffixBesideVcorws) {
  Installation app("suffix");
  Outcome o = app.Run({"install"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  o = app.Run({"install", "a.b_c-1"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  std::vector<std::string> expected = {
      "The suffix of the service name has been specified.",
      "It will be registered/deleted with the service name \"vcorws-a.b_c-1\"."};
  EXPECT_EQ(Messages(o.err), expected);
  auto service = g_wine->RegistryKey(kServicesKey + "\\vcorws-a.b_c-1");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ((*service)["DisplayName"].second, "Vellicor real time server (vcorws-a.b_c-1)");
  EXPECT_TRUE(g_wine->RegistryKey(kEventSourcesKey + "\\vcorws-a.b_c-1").has_value());

  o = app.Run({"uninstall", "a.b_c-1"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(Messages(o.err), expected);
  EXPECT_FALSE(QueryService("vcorws-a.b_c-1").has_value());
  EXPECT_FALSE(g_wine->RegistryKey(kEventSourcesKey + "\\vcorws-a.b_c-1").has_value());
  EXPECT_TRUE(QueryService("vcorws").has_value());
  o = app.Run({"uninstall"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_FALSE(QueryService("vcorws").has_value());
}

TEST_F(WineServiceTest, ASuffixWithOtherCharactersIsRefusedBeforeTheManagerIsAsked) {
  Installation app("refused");
  for (const char* command : {"install", "uninstall"}) {
    for (const char* suffix : {"a/b", "..\\x", "a b"}) {
      Outcome o = app.Run({command, suffix});
      EXPECT_EQ(o.status, 1) << Describe(o);
      EXPECT_THAT(Messages(o.err),
                  ElementsAre("The suffix of the service name has been specified.",
                              "Only alphanumeric characters, \"-\", \".\" and \"_\" can be used "
                              "as suffixes for service names."))
          << command << " " << suffix;
    }
  }
  auto services = g_wine->Run({"reg", "query", kServicesKey});
  EXPECT_THAT(services.out, ::testing::Not(HasSubstr("vcorws")));
}

TEST_F(WineServiceTest, UninstallOfAMissingServiceFails) {
  Installation app("missing");
  Outcome o = app.Run({"uninstall"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_THAT(Messages(o.err), ElementsAre("Failed to uninstall Vellicor real time server: "
                                           "service vcorws is not installed"));
}

// A web meeting participant, authenticated through the webhook stand-in.
std::unique_ptr<testsupport::RawWsClient> JoinMeeting(int port) {
  auto ws = testsupport::RawWsClient::Connect(static_cast<unsigned short>(port), "/signaling",
                                              "echo-protocol", std::chrono::seconds(20));
  EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().text);
  if (!ws.ok()) return nullptr;
  EXPECT_TRUE((*ws)
                  ->Send(testsupport::ClientFrame(
                      0x81, R"({"action":"connect","connect_id":"m","user_id":"u",)"
                            R"("role":"chair","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})"))
                  .ok());
  for (;;) {
    auto frame = (*ws)->ReadFrame(std::chrono::seconds(20));
    EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error().text);
    if (!frame.ok()) return nullptr;
    if (frame->payload.find(R"("type":"connect")") != std::string::npos) break;
  }
  return std::move(*ws);
}

// The close code a session ends with (0: no close frame).
int CloseCode(testsupport::RawWsClient& ws) {
  for (;;) {
    auto frame = ws.ReadFrame(std::chrono::seconds(30));
    if (!frame.ok()) return 0;
    if (frame->opcode == 0x8) return frame->CloseCode();
  }
}

// The service manager starts the binary path as a command line: the
// installation's directory holds a space, so the path must be quoted to
// start at all. Its stop drains the server: a browser's WebSocket is
// closed with 1001 ("going away") before the service stops.
TEST_F(WineServiceTest, StartStopAndRestartThroughTheServiceManager) {
  Installation app("with space");
  int port = testsupport::FreePort();
  support::WebhookStandIn hook;
  app.WriteConfig("nodePort=" + std::to_string(port) + "\nnodeWebhookURL=" + hook.Url() +
                  "\nnodeDrainSeconds=1\n");
  Outcome o = app.Run({"install"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  auto service = g_wine->RegistryKey(kServicesKey + "\\vcorws");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ((*service)["ImagePath"].second, "\"" + app.windowsExecutable() + "\"");

  StartService(app);
  ASSERT_TRUE(Answers(port));
  std::vector<pid_t> first = ProcessesOf(app.windowsExecutable());
  ASSERT_EQ(first.size(), 1u);
  auto session = JoinMeeting(port);
  ASSERT_TRUE(session);

  o = app.Run({"stop"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(CloseCode(*session), 1001);
  // The service reports stopped just before its process ends.
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(app.windowsExecutable()).empty(); }, 10s));
  EXPECT_EQ(testsupport::StatusLine(port, std::chrono::seconds(10)), "");
  auto state = QueryService("vcorws");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->state, kStopped);
  EXPECT_EQ(state->exitCode, 0);

  o = app.Run({"start"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(Answers(port));
  std::vector<pid_t> second = ProcessesOf(app.windowsExecutable());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);

  o = app.Run({"restart"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(Answers(port));
  std::vector<pid_t> third;
  EXPECT_TRUE(Eventually([&] {
    third = ProcessesOf(app.windowsExecutable());
    return third.size() == 1 && third != second;
  }));

  o = app.Run({"stop"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(app.windowsExecutable()).empty(); }, 10s));

  // Stopping a stopped service is the manager's failure, in its words.
  o = app.Run({"stop"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  ASSERT_EQ(Messages(o.err).size(), 1u);
  EXPECT_THAT(Messages(o.err)[0], ::testing::StartsWith("Failed to stop Vellicor real time "
                                                        "server: "));

  o = app.Run({"uninstall"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_FALSE(QueryService("vcorws").has_value());
}

// Start-up stops (the rotation time is not a number of hours): the service
// logs the reason as an error event (identifier 3, its name the source) and
// stops with its own exit code 1 instead of looking stopped cleanly.
TEST_F(WineServiceTest, AFailureAtStartUpIsAnErrorEventAndTheServiceStopsWithExitCodeOne) {
  Installation app("failing");
  app.WriteConfig("nodePort=" + std::to_string(testsupport::FreePort()) +
                  "\nLogRotateTime=sometimes\n");
  std::size_t logBefore = g_wine->ServicesLog().size();
  ASSERT_EQ(app.Run({"install"}).status, 0);
  StartService(app);

  std::optional<ServiceState> state;
  ASSERT_TRUE(Eventually([&] {
    state = QueryService("vcorws");
    return state && state->state == kStopped;
  }));
  EXPECT_EQ(state->exitCode, 1066);  // ERROR_SERVICE_SPECIFIC_ERROR
  EXPECT_EQ(state->serviceExitCode, 1);
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(app.windowsExecutable()).empty(); }, 10s));

  // Wine's ReportEvent notes its arguments (type 1 is an error) and writes
  // the text to the eventlog channel.
  std::string log;
  EXPECT_TRUE(Eventually(
      [&] {
        log = g_wine->ServicesLog().substr(logBefore);
        return log.find("err:eventlog:ReportEventW") != std::string::npos;
      },
      10s));
  EXPECT_THAT(log, HasSubstr("RegisterEventSourceW ((null),L\"vcorws\")"));
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "ReportEventW \\([0-9A-F]+,0x0001,0x0000,0x00000003,0+,0x0001,"));
  EXPECT_THAT(log,
              ::testing::ContainsRegex("err:eventlog:ReportEventW L\"[^\"]*invalid rotation time"));
}

// The manager's parameter-change control (`sc control vcorws paramchange`
// on Windows) is the reload: a server without TLS says there is nothing to
// reload, and serves on.
TEST_F(WineServiceTest, TheParameterChangeControlReloads) {
  Installation app("reload");
  int port = testsupport::FreePort();
  app.WriteConfig("nodePort=" + std::to_string(port) + "\n");
  Outcome o = app.Run({"install"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  StartService(app);
  ASSERT_TRUE(Answers(port));
  o = g_wine->Run({g_probe, "paramchange", "vcorws"});
  EXPECT_THAT(o.out, ::testing::StartsWith("ok")) << Describe(o);
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(app.root() + "/bin/log/rserver.log")
               .find("Certificate reload: nothing to do") != std::string::npos;
  })) << ReadFile(app.root() + "/bin/log/rserver.log");
  EXPECT_TRUE(Answers(port));
  o = app.Run({"stop"});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_TRUE(Eventually([&] { return ProcessesOf(app.windowsExecutable()).empty(); }, 10s));
  o = app.Run({"uninstall"});
  EXPECT_EQ(o.status, 0) << Describe(o);
}

// In a console the program runs until Ctrl+C (Wine turns SIGINT into the
// console's Ctrl+C event) and the process ends with 0.
TEST_F(WineServiceTest, AConsoleRunServesUntilCtrlC) {
  Installation app("console");
  int port = testsupport::FreePort();
  app.WriteConfig("nodePort=" + std::to_string(port) + "\n");
  auto child = app.Start({});
  // The handler is in place before the program starts serving.
  ASSERT_TRUE(Answers(port));
  child->Signal(SIGINT);
  auto exit = child->Wait(30s);
  Outcome o = app.Output(exit.status);
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_FALSE(QueryService("vcorws").has_value());
}

// The service layer's process functions, through process_probe.exe.
class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() : probe_(g_probe) {}
  Outcome Probe(const std::vector<std::string>& args) {
    std::vector<std::string> all{probe_};
    all.insert(all.end(), args.begin(), args.end());
    return g_wine->Run(all);
  }
  std::string probe_;
};

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Each argument vector is started by RunProcess and split again by the
// started program's C runtime: what arrives must be what was sent.
TEST_F(ProcessTest, ArgumentsArriveAsTheyWereGiven) {
  std::vector<std::vector<std::string>> cases = {
      {"plain", "-h", R"(C:\dir)"},
      {""},
      {"a b", "a\tb", "a\nb", "a\vb"},
      {R"(a"b)", R"("")", R"(")"},
      {R"(a\b)", R"(a\\b)", R"(a\)", R"(a b\)", R"(a b\\)"},
      {R"(a\"b)", R"(a\\"b c)", R"(\\server\share\a b\)"},
      {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"-f", R"(C:\data dir\failed tokens.txt)", "", "last"},
  };
  std::string path = g_wine->dir() + "/argument-cases";
  {
    std::ofstream out(path);
    for (const auto& c : cases) {
      for (std::size_t i = 0; i < c.size(); ++i) out << (i ? " " : "") << Hex(c[i]);
      out << "\n";
    }
  }
  Outcome o = Probe({"roundtrip", WindowsPath(path)});
  ASSERT_EQ(o.status, 0) << Describe(o);
  std::vector<std::string> ok(cases.size(), "ok");
  EXPECT_EQ(Lines(o.out), ok) << o.out;
}

TEST_F(ProcessTest, RunProcessCollectsOutputErrorAndExitCode) {
  std::string probe = WindowsPath(probe_);
  // More on standard error than a pipe holds at once (4 KB by default):
  // reading standard output alone to its end would never end. (The
  // command line holds the text twice over, so it can't be much longer.)
  std::string big(12000, 'e');
  Outcome o = Probe({"run", probe, "emit", Hex("to output\r\n"), Hex(big), "7"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_THAT(Lines(o.out),
              ElementsAre("status=7 out=" + Hex("to output\r\n") + " err=" + Hex(big)));

  std::string missing = WindowsPath(g_wine->dir() + "/no-such-program.exe");
  o = Probe({"run", missing});
  ASSERT_EQ(Lines(o.out).size(), 1u) << Describe(o);
  EXPECT_THAT(Lines(o.out)[0], ::testing::StartsWith("error=" + missing + ": "));
}

// The follow-up program's way: standard input, output and error on the
// null device, and the exit status as the only answer.
TEST_F(ProcessTest, RunQuietGivesTheNullDeviceAndReportsTheExitStatus) {
  std::string probe = WindowsPath(probe_);
  EXPECT_THAT(Lines(Probe({"quiet", probe, "nulls"}).out), ElementsAre("ok"));
  EXPECT_THAT(Lines(Probe({"quiet", probe, "emit", Hex("x"), Hex("y"), "0"}).out),
              ElementsAre("ok"));
  EXPECT_THAT(Lines(Probe({"quiet", probe, "emit", Hex("x"), Hex("y"), "3"}).out),
              ElementsAre("error=exit status 3"));
  std::string missing = WindowsPath(g_wine->dir() + "/no-such-program.exe");
  auto lines = Lines(Probe({"quiet", missing}).out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("error=start " + missing + ": "));
}

// tidepush's follow-up program on Windows: started through RunQuiet with
// its directory (a Windows path's) and the failed-token file, its exit
// status the answer; an empty file starts nothing.
TEST_F(ProcessTest, TheFollowUpProgramGetsItsArgumentsAndItsStatusCounts) {
  std::string program = WindowsPath(probe_);
  std::string tokens = g_wine->dir() + "/failed tokens.txt";
  std::string seen = tokens + ".seen";
  std::ofstream(tokens) << "token-1\n";
  EXPECT_THAT(Lines(Probe({"follow-up", program, WindowsPath(tokens)}).out), ElementsAre("ok"));
  std::string directory = program.substr(0, program.rfind('\\'));
  EXPECT_THAT(Lines(ReadFile(seen)),
              ElementsAre(Hex(program), Hex("-h"), Hex(directory), Hex("-cmd"),
                          Hex("clean_failed_token"), Hex("-f"), Hex(WindowsPath(tokens))));

  std::ofstream(tokens) << "exit 4\n";
  EXPECT_THAT(Lines(Probe({"follow-up", program, WindowsPath(tokens)}).out),
              ElementsAre("error=exit status 4"));

  std::ofstream(tokens, std::ios::trunc).flush();
  fs::remove(seen);
  EXPECT_THAT(Lines(Probe({"follow-up", program, WindowsPath(tokens)}).out), ElementsAre("ok"));
  EXPECT_FALSE(fs::exists(seen));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  try {
    g_windowsBin = wine::WindowsBin();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::vector<std::string> probes = {g_windowsBin + "/process_probe.exe",
                                     g_windowsBin + "/../tests/windows/process_probe.exe"};
  if (const char* given = std::getenv("TIDEWIRE_WINDOWS_PROBE"); given && *given)
    probes = {fs::absolute(given).string()};
  for (const auto& p : probes) {
    if (fs::exists(p)) {
      g_probe = p;
      break;
    }
  }
  if (!fs::exists(g_windowsBin + "/tidewire.exe") || g_probe.empty()) {
    std::cerr << "no tidewire.exe in " << g_windowsBin << " or no process_probe.exe (looked at "
              << probes[0] << (probes.size() > 1 ? " and " + probes[1] : "") << ")\n";
    return 1;
  }
  ::testing::AddGlobalTestEnvironment(new WineEnvironment);
  return RUN_ALL_TESTS();
}
