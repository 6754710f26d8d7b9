#include "tidepush/follow_up.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace tidepush {

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

std::vector<std::string> FollowUpArguments(const std::string& program,
                                           const std::string& failedTokensPath) {
  return {program,         "-h", DirectoryOf(program), "-cmd", "clean_failed_token", "-f",
          failedTokensPath};
}

common::Status ExitFailedTokens(const std::string& program, const std::string& failedTokensPath) {
  struct stat st {};
  if (::stat(failedTokensPath.c_str(), &st) != 0 || st.st_size == 0) return common::Ok();

  std::vector<std::string> args = FollowUpArguments(program, failedTokensPath);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return common::Error("start " + program + ": " + std::strerror(rc),
                         std::error_code(rc, std::generic_category()));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return common::Error("wait " + program + ": " + std::strerror(errno),
                           std::error_code(errno, std::generic_category()));
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return common::Ok();
    return common::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return common::Error("signal: " + std::string(strsignal(WTERMSIG(status))));
  }
  return common::Error("ended abnormally");
}

}  // namespace tidepush
