// The real tidewire binary as a load benchmark's server, run the way users
// run it: its default thread count (one io thread per core), plain HTTP on
// a free port, settings in a temporary directory of its own, and the web
// meeting's webhook answered by a loopback stand-in that admits every
// "connect" ({"allowed":true}, as the product answers an allowed user).
// Start waits until the port takes connections; Stop ends the process
// (SIGTERM, then SIGKILL) and removes the directory. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "webhook_standin.hpp"
#include "ws_bench_client.hpp"

namespace wsbench {

struct TidewireProcess {
  pid_t pid = -1;
  unsigned short port = 0;
  std::string dir;
  std::unique_ptr<support::WebhookStandIn> webhook;

  // `cpus` as taskset takes it ("0-1": every core of this machine).
  bool Start(const std::string& binary, const std::string& cpus,
             std::chrono::seconds limit = std::chrono::seconds(30)) {
    char templ[] = "/tmp/tidewire-load-XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    dir = templ;
    webhook = std::make_unique<support::WebhookStandIn>();
    port = FreeLoopbackPort();
    if (port == 0) return false;
    std::ofstream(dir + "/rserver.conf") << "nodePort=" << port << "\n"
                                         << "nodeWebhookURL=" << webhook->url() << "\n"
                                         << "LogDir=" << dir << "/log\n";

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
    std::vector<std::string> words = {"taskset", "-c", cpus, binary, "-c", dir + "/rserver.conf"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = dir + "/tidewire.out";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid, "taskset", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid = -1;
      return false;
    }
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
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

  double CpuSeconds() const { return ProcessCpuSeconds(pid); }
  int Threads() const { return ProcessThreads(pid); }

  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 100 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(100000);
      }
      if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      pid = -1;
    }
    webhook.reset();
    if (!dir.empty()) {
      std::error_code ec;
      if (!std::getenv("KEEP_TIDEWIRE_DIR")) std::filesystem::remove_all(dir, ec);
      dir.clear();
    }
  }

 private:
  static unsigned short FreeLoopbackPort() {
    asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor probe(io);
    probe.open(tcp::v4(), ec);
    if (!ec) probe.bind({asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    if (ec) return 0;
    return probe.local_endpoint().port();
  }

  bool Listening() const {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    return !ec;
  }
};

}  // namespace wsbench
