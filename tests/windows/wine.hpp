// The Windows executables under Wine, driven from Linux: one Wine prefix per
// test program (made once, its wineserver kept alive until the program
// ends), and runs of tidewire.exe or tidepush.exe as child processes.
//
// TIDEWIRE_WINDOWS_BIN names the directory that holds tidewire.exe and
// tidepush.exe (scripts/wine_test.sh sets it).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace wine {

// The directory of the Windows executables; throws when it is not given.
std::string WindowsBin();

// The process-wide prefix: WINEPREFIX when it is set, otherwise one made on
// first use under the system's temporary directory and removed at exit
// after its wineserver is stopped.
class Prefix {
 public:
  static Prefix& Get();
  // The environment of a Wine run: this process's own, with the prefix, no
  // debug output and nothing fetched from the network.
  std::vector<std::string> Environment() const;
  const std::string& dir() const { return dir_; }
  ~Prefix();

 private:
  Prefix();
  std::string dir_;
  bool owned_ = true;
};

struct Outcome {
  int status = -1;  // exit status; -1 when killed at the limit
  std::string out;
  std::string err;
};

// A copy of one executable in a temporary installation: <root>/bin/<name>,
// so that its default configuration is <root>/data/rserver.conf and its
// logs go to <root>/bin/logs.
class Installation {
 public:
  explicit Installation(const std::string& exeName = "tidewire.exe");
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& root() const { return root_; }
  std::string executable() const { return root_ + "/bin/" + exeName_; }
  void WriteConfig(const std::string& text) const;

  // Runs to the end; killed after `limit`.
  Outcome Run(const std::vector<std::string>& args,
              std::chrono::seconds limit = std::chrono::seconds(60));
  // Starts in the background; Wait or the destructor ends it.
  void Start(const std::vector<std::string>& args);
  Outcome Wait(std::chrono::seconds limit);
  bool Running() const { return child_.has_value(); }
  std::string OutputSoFar() const;

 private:
  std::string exeName_;
  std::string root_;
  std::string outPath_, errPath_;
  std::optional<support::ChildProcess> child_;
};

// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);

}  // namespace wine
