/*
 * Runs Windows executables under Wine from a Linux test process. Prefix supplies the WINEPREFIX
 * directory and the environment that both the Wine tools and the tested programs get. Installation
 * copies one executable into its own temporary tree, starts it through wine with that environment
 * and collects its output from two files. A run goes from Start to Wait, and Wait must come before
 * the next Start on the same Installation.
 */
#include "wine.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace wine {
namespace fs = std::filesystem;

namespace {

// mkdtemp overwrites the six X's in place, so templ holds the real directory name when it is
// returned.
std::string MakeTempDir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

// Debian keeps wineserver off PATH.
std::string Wineserver() {
  for (const char* path : {"/usr/lib/wine/wineserver", "/usr/lib/wine/wineserver64"}) {
    if (fs::exists(path)) return path;
  }
  return "wineserver";
}

// Runs a Wine tool to its end with the prefix's environment.
int RunTool(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& logDir,
            std::chrono::seconds limit) {
  support::ChildProcess child(program, args, env, logDir + "/tool.out", logDir + "/tool.err");
  return child.Wait(limit).status;
}

}  // namespace

std::string WindowsBin() {
  const char* bin = std::getenv("TIDEWIRE_WINDOWS_BIN");
  if (bin == nullptr || *bin == '\0') {
    throw std::runtime_error(
        "TIDEWIRE_WINDOWS_BIN must name the directory of tidewire.exe (scripts/wine_test.sh)");
  }
  return fs::absolute(bin).string();
}

Prefix& Prefix::Get() {
  static Prefix prefix;
  return prefix;
}

Prefix::Prefix() {
  // A prefix made (and kept alive) by whoever runs the tests is used as it
  // is: scripts/wine_test.sh makes one for all the test programs.
  if (const char* given = std::getenv("WINEPREFIX"); given && *given) {
    // A given prefix is marked as not owned, so the destructor neither stops its wineserver nor
    // deletes it.
    dir_ = given;
    owned_ = false;
    return;
  }
  dir_ = MakeTempDir("tidewire-wine");
  // Environment() puts dir_ into WINEPREFIX, so dir_ has to be set before this call.
  auto env = Environment();
  // A new prefix takes about ten seconds; its wineserver then stays for the
  // whole test program, so that what one command registers with the
  // service manager is there for the next.
  if (RunTool("/usr/bin/env", {"wine", "wineboot", "-i"}, env, dir_, std::chrono::seconds(120)) !=
      0) {
    throw std::runtime_error("wineboot failed: " + ReadFile(dir_ + "/tool.err"));
  }
  RunTool(Wineserver(), {"-p"}, env, dir_, std::chrono::seconds(30));
}

Prefix::~Prefix() {
  if (!owned_) return;
  // The server is stopped before its prefix directory is deleted, since it works on files in
  // there.
  RunTool(Wineserver(), {"-k"}, Environment(), dir_, std::chrono::seconds(30));
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<std::string> Prefix::Environment() const {
  std::vector<std::string> env;
  // Everything starting with WINE is dropped, an inherited WINEPREFIX or WINEDEBUG included, so
  // the values appended below are the only ones the child sees.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("WINE") || v.starts_with("INVOCATION_ID=") ||
        v.starts_with("NOTIFY_SOCKET=") || v.starts_with("DISPLAY="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("WINEPREFIX=" + dir_);
  env.push_back("WINEDEBUG=-all");
  // An empty load order disables both DLLs, which keeps wineboot from offering to install Mono and
  // Gecko.
  env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
  return env;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

Installation::Installation(const std::string& exeName)
    : exeName_(exeName), root_(MakeTempDir("tidewire-win")) {
  fs::create_directory(root_ + "/bin");
  fs::copy_file(fs::path(WindowsBin()) / exeName_, executable());
  // The output files lie beside the root, not in it: root /tmp/tidewire-win-Ab12Cd gives
  // /tmp/tidewire-win-Ab12Cd.out. The destructor therefore removes them separately.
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

void Installation::WriteConfig(const std::string& text) const {
  fs::create_directories(root_ + "/data");
  std::ofstream(root_ + "/data/rserver.conf", std::ios::binary) << text;
}

// child_ stays set after the process has ended by itself; only Wait clears it, so a second Start
// without Wait throws.
void Installation::Start(const std::vector<std::string>& args) {
  if (child_) throw std::runtime_error("already running");
  std::vector<std::string> wineArgs{executable()};
  wineArgs.insert(wineArgs.end(), args.begin(), args.end());
  child_.emplace("/usr/bin/wine", wineArgs, Prefix::Get().Environment(), outPath_, errPath_, root_);
}

// Needs a preceding Start, as child_ is dereferenced unchecked. On a timeout the status is -1 and
// the output written until then is still returned.
Outcome Installation::Wait(std::chrono::seconds limit) {
  Outcome outcome;
  support::ChildProcess::Exit exit = child_->Wait(limit);
  child_.reset();
  outcome.status = exit.timedOut ? -1 : exit.status;
  outcome.out = ReadFile(outPath_);
  outcome.err = ReadFile(errPath_);
  if (exit.timedOut) outcome.err += "\n(killed: did not end in time)";
  return outcome;
}

Outcome Installation::Run(const std::vector<std::string>& args, std::chrono::seconds limit) {
  Start(args);
  return Wait(limit);
}

std::string Installation::OutputSoFar() const {
  return ReadFile(outPath_);
}

}  // namespace wine
