// `tidewire check`: reads the configuration as start-up does and reports,
// one line each, what start-up would refuse, replace or ignore, with the
// port, the certificate and iceservers.conf; with --online it also calls
// the product's CGI modules and the ChatGPT endpoint's host. It writes no
// file, opens no log, starts no service and binds the port only to see
// whether it is free. See report.hpp for the lines and the status.
//
//   tidewire check [-c path] [--online] [--gpt-url URL]
#pragma once

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "check/online_check.hpp"
#include "common/check_report.hpp"
#include "common/result.hpp"

namespace check {

using common::check::Finding;
using common::check::Level;
using common::check::Report;

struct Options {
  std::string configPath;  // empty: the default path beside the executable
  bool online = false;
  std::string gptUrl = kDefaultGptUrl;
  bool help = false;
};

// The arguments after the word "check": "-c path" (or "-c=path", one or
// two dashes), "--online", "--gpt-url URL", "-h".
common::Result<Options> ParseOptions(const std::vector<std::string>& args);
std::string Usage();

// Where the check runs; tests set all of it.
struct Environment {
  // The directory of the executable: the default configuration path and a
  // relative LogDir are taken from it.
  std::string executableDir;
  // The address the server listens on (empty: every local address).
  std::string listenAddress;
  // The time certificates are checked at.
  std::time_t now = 0;
  // Each online call's time limit.
  std::chrono::milliseconds onlineLimit{10000};
};

// Every check, in the order of the report.
Report Run(const Options& options, const Environment& environment);

// The command: the report to `out`, a rejected command line and the usage
// to `err`. Returns the exit status: 0 nothing failed, 1 something failed,
// 2 the command line was rejected.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace check
