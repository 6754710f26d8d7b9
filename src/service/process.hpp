// Runs a program with an argument vector (no shell) and collects its output.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace service {

struct ProcessOutput {
  int exitStatus = 0;  // the exit status, or 128 + the signal that ended it
  std::string out;     // standard output
  std::string err;     // standard error
};

// Starts `path` with `args` (args[0] is the program name it sees), an empty
// signal mask and the environment of this process, waits for it and returns
// what it wrote. Fails only when the program can't be started or waited for.
common::Result<ProcessOutput> RunProcess(const std::string& path,
                                         const std::vector<std::string>& args);

}  // namespace service
