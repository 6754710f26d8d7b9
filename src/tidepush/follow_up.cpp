/*
 * Decides from the size of the failed-token file whether the follow-up program has to run, builds
 * its arguments from its own path and hands both to service::RunQuiet, whose status becomes the
 * result.
 */
#include "tidepush/follow_up.hpp"

#include <sys/stat.h>

#include "common/platform.hpp"
#include "service/process.hpp"

namespace tidepush {

std::string DirectoryOf(const std::string& path) {
  using common::platform::IsPathSeparator;
  using common::platform::kPathSeparators;
  auto slash = path.find_last_of(kPathSeparators);
  if (slash == std::string::npos) return ".";
  // Cuts at the last separator, then drops doubled ones: "a//x" gives "a/" and then "a". For "/x"
  // nothing is left, and the separator itself is returned.
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && IsPathSeparator(dir.back())) dir.pop_back();
  if (dir.empty()) return std::string(1, path[slash]);
  // "C:" alone names the drive's current directory, not its root.
  if (IsPathSeparator('\\') && dir.size() == 2 && dir[1] == ':') dir += path[slash];
  return dir;
}

std::vector<std::string> FollowUpArguments(const std::string& program,
                                           const std::string& failedTokensPath) {
  return {program,         "-h", DirectoryOf(program), "-cmd", "clean_failed_token", "-f",
          failedTokensPath};
}

common::Status ExitFailedTokens(const std::string& program, const std::string& failedTokensPath) {
  struct stat st {};
  if (::stat(failedTokensPath.c_str(), &st) != 0 || st.st_size == 0) return common::Ok();
  return service::RunQuiet(program, FollowUpArguments(program, failedTokensPath));
}

}  // namespace tidepush
