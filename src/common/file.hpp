// Whole files read in one call: the configuration file, the push sender's
// credential, token and message files.
#pragma once

#include <string>

#include "common/result.hpp"

namespace common {

// The file's bytes. Fails with "open <path>: <reason>" or
// "read <path>: <reason>" (a directory: "read <path>: Is a directory"),
// the errno value as the error's code.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace common
