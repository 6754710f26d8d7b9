/*
 * Gives each test a throwaway directory with the program in it, launches it there as a child
 * process, and turns its end into a status plus captured text. Start creates the child, Signal and
 * Wait act on it, and Wait drops it, so another run can follow in the same directory. Output
 * passes through two files that are read back by path.
 */
#include "binary.hpp"

#include <signal.h>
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
  // mkdtemp replaces the X's in place, so root_ is set only after the call.
  std::string templ = (fs::path(TIDEWIRE_TEST_TMP) / "run-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  fs::create_directory(root_ + "/bin");
  // A hard link is as good as a copy for /proc/self/exe and costs nothing.
  std::error_code ec;
  fs::create_hard_link(TIDEWIRE_BINARY, executable(), ec);
  if (ec) fs::copy_file(TIDEWIRE_BINARY, executable());
  // Kept beside the root, not inside it, so Tree doesn't list them.
  outPath_ = root_ + ".out";
  errPath_ = root_ + ".err";
}

Installation::~Installation() {
  child_.reset();  // killed if still running
  std::error_code ec;
  fs::remove_all(root_, ec);
  fs::remove(outPath_, ec);
  fs::remove(errPath_, ec);
}

void Installation::Start(const std::vector<std::string>& args) {
  if (Running()) throw std::runtime_error("already running");
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("INVOCATION_ID=") || v.starts_with("NOTIFY_SOCKET=") ||
        v.starts_with("TIDEWIRE_"))
      continue;
    std::string name(v.substr(0, v.find('=')));
    // Skipped here because env_ supplies it below; otherwise the child would get the name twice.
    if (env_.count(name)) continue;
    envText.emplace_back(v);
  }
  for (const auto& [k, v] : env_) envText.push_back(k + "=" + v);
  // The working directory is the root, so relative paths can't escape it.
  child_.emplace(executable(), args, envText, outPath_, errPath_, root_);
}

bool Installation::WaitUntilWaitingForSignals(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Signal n is bit n-1 of the mask: SIGINT (2) gives 0x2 and SIGTERM (15) 0x4000, so wanted is
  // 0x4002.
  const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(child_->pid()) + "/task", ec)) {
      std::string status = ReadFile(task.path().string() + "/status");
      auto at = status.find("SigBlk:");
      // A thread that ended after being listed leaves no status text to read.
      if (at == std::string::npos) continue;
      unsigned long long blocked = std::strtoull(status.c_str() + at + 7, nullptr, 16);
      if ((blocked & wanted) == wanted) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Start must come first: child_ is empty until then, and again after Wait.
void Installation::Signal(int signal) {
  child_->Signal(signal);
}

Outcome Installation::Wait(std::chrono::seconds limit) {
  Outcome outcome;
  support::ChildProcess::Exit exit = child_->Wait(limit);
  child_.reset();
  outcome.status = exit.status;  // -1 when timed out
  outcome.out = ReadFile(outPath_);
  outcome.err = ReadFile(errPath_);
  if (exit.timedOut) outcome.err += "\n(killed: did not end in time)";
  return outcome;
}

Outcome Installation::Run(const std::vector<std::string>& args, std::chrono::seconds limit) {
  Start(args);
  return Wait(limit);
}

void Installation::WriteConfig(const std::string& text) const {
  fs::create_directories(root_ + "/data");
  // The temporary stream closes with this statement, so the text is written out before a later
  // Start.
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
  // Directory iteration has no fixed order; sorting lets tests compare exact lists.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace testing_tidewire
