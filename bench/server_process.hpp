// The server under load in a process of its own, for every benchmark that
// measures a server from outside: started (pinned to cores with taskset, or
// not), its port known once it listens, its CPU time, threads and memory
// read from /proc, and stopped. Two kinds of server:
//   - a bench server (webmeeting_server, ws_idle_server, ...): it prints
//     "port <n>" once it listens and serves until its standard input closes;
//     a line written to it ("stats", "trim") is answered with one line (Ask);
//   - the tidewire binary as users run it: its default thread count, plain
//     HTTP on a free loopback port, settings in a temporary directory of its
//     own; Start waits until the port takes connections, Stop sends SIGTERM.
// Stop waits at most 10 s, then kills. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace wsbench {

// User plus system CPU seconds of process `pid`, all its threads.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields from the 3rd on: utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// A field of /proc/<pid>/status: the number after "<field>:" ("VmRSS" and
// "VmHWM" in kB, "Threads"), or -1.
inline long ProcessStatus(pid_t pid, const std::string& field) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

inline int ProcessThreads(pid_t pid) {
  return static_cast<int>(ProcessStatus(pid, "Threads"));
}

// User plus system CPU seconds of this process.
inline double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// The machine's load average over 1, 5 and 15 minutes (/proc/loadavg).
inline std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

class ServerProcess {
 public:
  pid_t pid = -1;
  unsigned short port = 0;

  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }

  // A bench server at `path` with `args`; `cpus` as taskset takes it ("0",
  // "0-1"), empty for no pinning.
  bool Start(const std::string& path, const std::string& cpus,
             const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> words = Pinned(cpus, path);
    words.insert(words.end(), args.begin(), args.end());
    bool spawned = Spawn(words, environ, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
    if (!spawned) return false;
    std::string line = ReadLine();
    if (line.rfind("port ", 0) != 0) return false;
    port = static_cast<unsigned short>(std::atoi(line.c_str() + 5));
    return port != 0;
  }

  // The tidewire binary, its web meeting webhook at `webhookURL`.
  // `settings` are further rserver.conf lines ("key=value", each ending in
  // a line feed).
  bool StartTidewire(const std::string& binary, const std::string& cpus,
                     const std::string& webhookURL, const std::string& settings = "",
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    char templ[] = "/tmp/tidewire-load-XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    dir_ = templ;
    port = FreeLoopbackPort();
    if (port == 0) return false;
    // A stop closes every session at once: the runs end without a drain.
    std::ofstream(dir_ + "/rserver.conf") << "nodePort=" << port << "\n"
                                          << "nodeWebhookURL=" << webhookURL << "\n"
                                          << "LogDir=" << dir_ << "/log\n"
                                          << "nodeDrainSeconds=0\n"
                                          << settings;
    // This process's environment without what would make tidewire act as a
    // service or send the webhook call through a proxy.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      std::string name(v.substr(0, v.find('=')));
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "INVOCATION_ID" || name == "NOTIFY_SOCKET" || name.starts_with("TIDEWIRE_") ||
          lower.ends_with("_proxy"))
        continue;
      envText.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = Pinned(cpus, binary);
    words.insert(words.end(), {"-c", dir_ + "/rserver.conf"});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = dir_ + "/tidewire.out";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    bool spawned = Spawn(words, envp.data(), &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        std::ifstream text(out);
        std::fprintf(stderr, "tidewire ended at start-up:\n%s\n",
                     std::string(std::istreambuf_iterator<char>(text), {}).c_str());
        return false;
      }
      if (Listening()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Writes `command` as a line to a bench server and returns its one-line answer.
  std::string Ask(const std::string& command) const {
    std::string line = command + "\n";
    if (write(toServer_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return ReadLine();
  }

  double CpuSeconds() const { return ProcessCpuSeconds(pid); }
  int Threads() const { return ProcessThreads(pid); }
  // A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
  long StatusKb(const std::string& field) const { return ProcessStatus(pid, field); }

  void Stop() {
    if (pid > 0 && toServer_ < 0) kill(pid, SIGTERM);  // tidewire
    CloseFd(toServer_);
    CloseFd(fromServer_);
    if (pid > 0) {
      bool ended = false;
      for (int i = 0; i < 100 && !ended; ++i) {
        ended = waitpid(pid, nullptr, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      if (!std::getenv("KEEP_TIDEWIRE_DIR")) std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

 private:
  static std::vector<std::string> Pinned(const std::string& cpus, const std::string& path) {
    if (cpus.empty()) return {path};
    return {"taskset", "-c", cpus, path};
  }

  bool Spawn(std::vector<std::string>& words, char* const* envp,
             const posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp) == 0) return true;
    pid = -1;
    return false;
  }

  std::string ReadLine() const {
    std::string line;
    char c;
    while (read(fromServer_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  static unsigned short FreeLoopbackPort() {
    boost::asio::io_context io;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor probe(io);
    probe.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) probe.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    if (ec) return 0;
    return probe.local_endpoint().port();
  }

  bool Listening() const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    return !ec;
  }

  int toServer_ = -1;    // a bench server's standard input: closing it stops the server
  int fromServer_ = -1;  // its standard output
  std::string dir_;      // tidewire's settings and output
};

}  // namespace wsbench
