/*
 * Starts programs with posix_spawn and waits for them to end. RunProcess reads both output streams
 * through pipes until they end and only then collects the exit status. RunQuiet has no output to
 * read, so it goes from the spawn straight to the wait.
 */
#include "service/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace service {
namespace {

std::string ErrnoText(int e) {
  return std::strerror(e);
}

// Closes the descriptors it holds on every way out.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void CloseWrite() {
    ::close(fd[1]);
    // The -1 keeps the destructor from closing this number again, when it may already belong to
    // another file.
    fd[1] = -1;
  }
};

}  // namespace

common::Result<ProcessOutput> RunProcess(const std::string& path,
                                         const std::vector<std::string>& args) {
  Pipe outPipe, errPipe;
  // Close-on-exec keeps the pipe ends themselves out of the started program; the copies that dup2
  // makes on 1 and 2 don't carry the flag.
  if (::pipe2(outPipe.fd, O_CLOEXEC) != 0 || ::pipe2(errPipe.fd, O_CLOEXEC) != 0) {
    return common::Error(fmt::format("{}: {}", path, ErrnoText(errno)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe.fd[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned program inherits blocked and ignored signals. Without these two sets, a caller that
  // blocks SIGTERM would start a program that SIGTERM can't end.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers lead into args, which must stay unchanged until the spawn has returned.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return common::Error(fmt::format("{}: {}", path, ErrnoText(rc)));

  // While this process holds a write end, read can't report the end of output and the loop below
  // would not finish.
  outPipe.CloseWrite();
  errPipe.CloseWrite();

  ProcessOutput result;
  pollfd fds[2] = {{outPipe.fd[0], POLLIN, 0}, {errPipe.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // Both pipes are watched together: reading one to its end first could leave the program stuck
    // on the other once that is full.
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up leads to a read as well, since data may still be left in the pipe. poll skips
      // negative descriptors.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // end of output (the Pipe closes the descriptor)
        --open;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::Error(fmt::format("{}: {}", path, ErrnoText(errno)));
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // For example, SIGKILL (9) gives 137.
    result.exitStatus = 128 + WTERMSIG(status);
  }
  return result;
}

common::Status RunQuiet(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return common::Error("start " + path + ": " + ErrnoText(rc),
                         std::error_code(rc, std::generic_category()));
  }
  int status = 0;
  // A signal handler can interrupt the wait while the program still runs, so the wait is repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return common::Error("wait " + path + ": " + ErrnoText(errno),
                           std::error_code(errno, std::generic_category()));
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return common::Ok();
    return common::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return common::Error("signal: " + std::string(::strsignal(WTERMSIG(status))));
  }
  return common::Error("ended abnormally");
}

}  // namespace service
