// Runs a private copy of the tidewire binary in a temporary installation:
// <root>/bin/tidewire, so that its default configuration (<root>/data) and
// log directory stay inside the test's own directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace testing_tidewire {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

class Installation {
 public:
  Installation();
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& root() const { return root_; }
  std::string executable() const { return root_ + "/bin/tidewire"; }

  // Environment variables for the next runs (on top of this process's own,
  // without INVOCATION_ID, NOTIFY_SOCKET and TIDEWIRE_*).
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  // Runs to the end (killed and reported as a failure after `limit`).
  Outcome Run(const std::vector<std::string>& args,
              std::chrono::seconds limit = std::chrono::seconds(60));

  // Starts in the background; Signal and Wait follow.
  void Start(const std::vector<std::string>& args);
  // Waits until a thread of the process blocks SIGINT and SIGTERM. The
  // service layer blocks them before the program starts its first thread,
  // and the main thread shows them unblocked while it waits in sigwait, so a
  // thread other than the main one shows that the signals will be taken.
  bool WaitUntilWaitingForSignals(std::chrono::seconds limit = std::chrono::seconds(60));
  void Signal(int signal);
  // Waits for the background run to end (killed after `limit`).
  Outcome Wait(std::chrono::seconds limit = std::chrono::seconds(60));
  bool Running() const { return child_ && child_->Running(); }

  // Writes <root>/data/rserver.conf, the default configuration file.
  void WriteConfig(const std::string& text) const;
  // What the background run has written to standard output so far.
  std::string OutputSoFar() const;

  // Every path under the root, relative to it, sorted.
  std::vector<std::string> Tree() const;

 private:
  std::string root_;
  std::map<std::string, std::string> env_;
  std::optional<support::ChildProcess> child_;
  int runs_ = 0;
  std::string outPath_, errPath_;
};

}  // namespace testing_tidewire
