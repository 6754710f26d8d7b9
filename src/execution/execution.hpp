// Start-up sequence of tidewire: command-line options, configuration store,
// log directory and named loggers.
//
// Interface used by the entry point (apps/tidewire):
//
//   execution::InitEnv env;                     // defaults: /proc/self/exe, stdout, stderr
//   execution::InitResult r = execution::Init(args_after_program_name, env);
//   if (!r.ok) return r.exitStatus;             // start-up stopped (or -v): end the process
//   ... create and run the integrated server (config::Store() and the loggers are ready) ...
//
// Init, in order: parses the options (-c <path>, -v; parsing stops at the
// first argument that is not an option, and any later positional argument
// "debug" turns debug mode on); -v prints "Version: 1.0.1.0" and stops
// without reading or writing any file; puts the built-in defaults into the
// configuration store, loads the configuration file over them (a missing
// file is reported and start-up goes on with the defaults; any other read
// failure stops start-up after it is logged), derives svwrCGIURL, makes
// LogDir absolute, creates the loggers "info", "error", "ws", "http" (and
// "debug" in debug mode), writes "Start logging." to "debug", logs the
// configuration summary and stores the configuration path under
// __configPath. Texts of the sequence go to InitEnv::out.
//
// Init runs once, on the start-up thread, before any other thread reads the
// store or logs.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace execution {

// The text printed by -v.
inline constexpr std::string_view kVersionText = "Version: 1.0.1.0";

// Where Init finds the executable and writes its texts. Tests inject all of it.
struct InitEnv {
  // Absolute path of the running executable. Empty: read from the system
  // (/proc/self/exe); a failure there stops start-up.
  std::string executablePath;
  // Texts of the start-up sequence (version, errors, debug-mode notice).
  // nullptr: standard output.
  std::ostream* out = nullptr;
  // Rejected command lines and the option list. nullptr: standard error.
  std::ostream* err = nullptr;
};

// What Init decided.
struct InitResult {
  // True: start-up succeeded; create and run the integrated server.
  bool ok = false;
  // When !ok: the status the process ends with: 0 after -v, -h or a stopped
  // start-up (the executable's path not found, an unreadable configuration
  // file, a logger that can't be created); 2 for a rejected command line.
  int exitStatus = 0;
  // When start-up stopped on a failure: its text (also printed), for the
  // service manager's report.
  std::string failure;
  // True when a positional argument is exactly "debug".
  bool debug = false;
  // True when -v was given (the version has been printed).
  bool version = false;
  // The configuration file's path as given by -c, or the default path
  // <executable's directory>/../data/rserver.conf, normalised.
  std::string configPath;
  // The directory of the running executable (empty when not found).
  std::string executableDir;
};

// Runs the start-up sequence. `args` are the arguments after the program name.
InitResult Init(const std::vector<std::string>& args, const InitEnv& env = {});

// Parsed command line (exposed for tests and the entry point).
struct Options {
  std::string configPath;  // empty when -c is not given
  bool configGiven = false;
  bool version = false;
  bool help = false;  // -h / -help / --help: print the option list
  std::vector<std::string> positional;
};

// Parses the options. Options come first ("-c value", "-c=value", "--c value",
// "-v"); "--" ends them; the first argument that is not an option ends them
// too and it and all that follow are positional. Fails with a text naming
// the offending argument ("flag provided but not defined: -x",
// "flag needs an argument: -c").
common::Result<Options> ParseOptions(const std::vector<std::string>& args);

// The option list printed with a rejected command line.
std::string Usage();

// The default configuration path for an executable directory:
// <exeDir>/../data/rserver.conf, lexically normalised.
std::string DefaultConfigPath(const std::string& executableDir);

// The directory of the running executable (on Linux from /proc/self/exe).
common::Result<std::string> ExecutableDirectory();

// The absolute form of a LogDir value: a value that starts with a path
// separator ("/"; on Windows "\\" too) or contains ":" stays as it is;
// anything else becomes exeDir + "/" + value.
std::string AbsoluteLogDirectory(std::string_view logDir, std::string_view executableDir);

// Makes the LogDir setting of the configuration store absolute
// (AbsoluteLogDirectory with the executable's directory). An empty
// executableDir is looked up from the system; a failure there is returned.
common::Status AdjustLogDirectory(const std::string& executableDir = {});

}  // namespace execution
