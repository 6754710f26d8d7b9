#include "tidepush/follow_up.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "service/process.hpp"

namespace tidepush {

namespace {

constexpr bool kBackslashSeparates = std::filesystem::path::preferred_separator == '\\';
constexpr std::string_view kSeparators = kBackslashSeparates ? "/\\" : "/";

}  // namespace

std::string DirectoryOf(const std::string& path) {
  auto slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && kSeparators.find(dir.back()) != std::string_view::npos) dir.pop_back();
  if (dir.empty()) return std::string(1, path[slash]);
  // "C:" alone names the drive's current directory, not its root.
  if (kBackslashSeparates && dir.size() == 2 && dir[1] == ':') dir += path[slash];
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
