#include "binary.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_tidewire {
namespace fs = std::filesystem;

namespace {
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}
}  // namespace

Installation::Installation() {
  std::string templ = std::string(TIDEWIRE_TEST_TMP) + "/run-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  fs::create_directory(root_ + "/bin");
  // A hard link is as good as a copy for /proc/self/exe and costs nothing.
  std::error_code ec;
  fs::create_hard_link(TIDEWIRE_BINARY, executable(), ec);
  if (ec) fs::copy_file(TIDEWIRE_BINARY, executable());
  outPath_ = root_ + ".out";
  errPath_ = root_ + ".err";
}

Installation::~Installation() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
  fs::remove(outPath_, ec);
  fs::remove(errPath_, ec);
}

void Installation::Start(const std::vector<std::string>& args) {
  if (pid_ > 0) throw std::runtime_error("already running");
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("INVOCATION_ID=") || v.starts_with("NOTIFY_SOCKET=") ||
        v.starts_with("TIDEWIRE_"))
      continue;
    std::string name(v.substr(0, v.find('=')));
    if (env_.count(name)) continue;
    envText.emplace_back(v);
  }
  for (const auto& [k, v] : env_) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText = {executable()};
  if (!launcher_.empty()) argText.insert(argText.begin(), launcher_);
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The working directory is the root, so relative paths can't escape it.
  posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
  int rc =
      ::posix_spawn(&pid_, argText.front().c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
}

bool Installation::WaitUntilWaitingForSignals(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::string status = ReadFile(task.path().string() + "/status");
      auto at = status.find("SigBlk:");
      if (at == std::string::npos) continue;
      unsigned long long blocked = std::strtoull(status.c_str() + at + 7, nullptr, 16);
      if ((blocked & wanted) == wanted) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Installation::Signal(int signal) {
  ::kill(pid_, signal);
}

Outcome Installation::Wait(std::chrono::seconds limit) {
  Outcome outcome;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      outcome.status = -1;  // timed out
      pid_ = -1;
      outcome.out = ReadFile(outPath_);
      outcome.err = ReadFile(errPath_) + "\n(killed: did not end in time)";
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = ReadFile(outPath_);
  outcome.err = ReadFile(errPath_);
  return outcome;
}

Outcome Installation::Run(const std::vector<std::string>& args, std::chrono::seconds limit) {
  Start(args);
  return Wait(limit);
}

void Installation::WriteConfig(const std::string& text) const {
  fs::create_directories(root_ + "/data");
  std::ofstream(root_ + "/data/rserver.conf", std::ios::binary) << text;
}

std::string Installation::OutputSoFar() const {
  return ReadFile(outPath_);
}

std::vector<std::string> Installation::Tree() const {
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    paths.push_back(fs::relative(e.path(), root_).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace testing_tidewire
