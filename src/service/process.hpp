// Runs a program with an argument vector (no shell): collecting its output,
// or quietly (standard streams on the null device) for its exit status.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace service {

struct ProcessOutput {
  // The exit status, or 128 + the signal that ended it (Windows: the exit
  // code).
  int exitStatus = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Starts `path` with `args` (args[0] is the program name it sees), an empty
// signal mask and the environment of this process, waits for it and returns
// what it wrote. Fails only when the program can't be started or waited for.
// On Windows args become one command line quoted so that the program's C
// runtime splits it into args again (CommandLine); standard input is the
// null device.
common::Result<ProcessOutput> RunProcess(const std::string& path,
                                         const std::vector<std::string>& args);

// Starts `path` with `args` as RunProcess does, but with standard input,
// output and error on the null device and the signal mask of this process,
// and waits for it. Fails with "start <path>: <reason>" or "wait <path>:
// <reason>" (with the system's error code), "exit status N" when it ends
// with a status other than 0, and "signal: <name>" when a signal ends it.
common::Status RunQuiet(const std::string& path, const std::vector<std::string>& args);

}  // namespace service
