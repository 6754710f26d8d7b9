// The follow-up program that cleans up the tokens of the failed-token file.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace tidepush {

// The directory part of a path: everything before its last "/" ("/" for a
// file in the root, "." when there is no directory part). Where "\" is the
// system's separator (Windows) it separates too, and a drive's root keeps
// its separator ("C:\" for "C:\clean.exe").
std::string DirectoryOf(const std::string& path);

// The follow-up program's argument vector, program path first:
// program -h <its directory> -cmd clean_failed_token -f <failedTokensPath>.
std::vector<std::string> FollowUpArguments(const std::string& program,
                                           const std::string& failedTokensPath);

// When the failed-token file exists and is not empty, starts the follow-up
// program (no shell; standard streams on the null device, service::RunQuiet)
// and waits for it; fails when it can't be started or ends with a non-zero
// status.
common::Status ExitFailedTokens(const std::string& program, const std::string& failedTokensPath);

}  // namespace tidepush
