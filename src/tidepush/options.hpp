// The command line of tidepush: four options, each "-name value",
// "-name=value", "--name value" or "--name=value".
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace tidepush {

struct Options {
  std::string f;             // token file; also the pattern of the message files' names
  std::string l;             // message log
  std::string failedTokens;  // failed-token file
  std::string failedExec;    // follow-up program
  bool help = false;         // -h, -help, --h or --help was given
};

// Parses the arguments after the program name. The error's text is the
// diagnostic for standard error (without the usage listing).
common::Result<Options> ParseOptions(const std::vector<std::string>& args);

// The usage listing, ended by a line feed.
std::string Usage();

}  // namespace tidepush
