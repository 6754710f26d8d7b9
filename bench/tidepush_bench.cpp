// tidepush end to end: the real binary sends one message to N tokens (one
// language, batches of 100) against the loopback FCM stand-in, which answers
// every send after 20 ms. Reports the run's wall time and the child's peak
// resident memory (wait4 ru_maxrss), once with every send of a batch in
// flight together and once with TIDEPUSH_MAX_IN_FLIGHT=1.
//
// Linux hands a new process the peak RSS of the address space it was forked
// (or vfork-spawned) from, so tidepush is started by a launcher forked at the
// top of main, while this process is still small; the launcher's own peak is
// printed as the floor below which a figure means nothing.
//
//   tidepush_bench [tokens] [one-at-a-time tokens]   (default 10000 500)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fcm_standin.hpp"
#include "oauth_jwt.hpp"

namespace {

// Goes to posix_spawn, which does not search PATH, so the macro has to hold a path.
constexpr const char* kBinary = TIDEPUSH_BINARY;
// With one request at a time this delay alone makes 500 tokens take 500 * 20 ms = 10 s; 10000
// would take 200 s.
constexpr auto kAnswerDelay = std::chrono::milliseconds(20);

// The stream is a temporary, closed at the end of its statement, so the text is written out before
// chmod, which sets the mode whatever the umask.
void WriteFile(const std::string& path, const std::string& text, int mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A token shaped like a real registration token (about 160 characters).
std::string Token(int i) {
  // 18 characters for i up to 999999, so 168 with the padding; the number keeps the tokens
  // distinct.
  char head[32];
  std::snprintf(head, sizeof head, "bench%06d:APA91b", i);
  return head + std::string(150, 'x');
}

// The launcher writes this to the pipe as raw bytes, so it must stay free of pointers and strings.
// exitCode stays -1 when the binary could not be spawned; sends is filled in later by RunOnce.
struct Outcome {
  int exitCode = -1;
  double seconds = 0;
  long maxRssKb = 0;
  std::size_t sends = 0;
};

// A child forked early that starts tidepush and waits for it with wait4.
class Launcher {
 public:
  // The child stays in Serve until its input ends, then leaves with _exit, so it does not return
  // into main or run the destructors and exit handlers copied from the parent.
  Launcher() {
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) std::abort();
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // Without this the child would hold a write end of its own input pipe and never see it end.
      close(toChild[1]);
      close(toParent[0]);
      Serve(toChild[0], toParent[1]);
      _exit(0);
    }
    close(toChild[0]);
    close(toParent[1]);
    out_ = toChild[1];
    in_ = toParent[0];
  }
  ~Launcher() {
    close(out_);  // the launcher sees end of input and leaves
    waitpid(pid_, nullptr, 0);
    close(in_);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // One request, one answer: the arguments, the environment, then a blocking read of one Outcome.
  // args must not be empty, since an empty list is the request for the floor.
  Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    SendStrings(out_, args);
    SendStrings(out_, env);
    Outcome o;
    if (!ReadAll(in_, &o, sizeof o)) std::abort();
    return o;
  }

  long FloorKb() {
    SendStrings(out_, {});
    long kb = 0;
    if (!ReadAll(in_, &kb, sizeof kb)) std::abort();
    return kb;
  }

 private:
  // A pipe may hand over fewer bytes than asked for, hence the loop. False on an error or end of
  // input, even midway; n = 0 succeeds without a read.
  static bool ReadAll(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static void WriteAll(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t r = write(fd, p, n);
      if (r <= 0) std::abort();
      p += r;
      n -= static_cast<std::size_t>(r);
    }
  }
  // Sends the count, then for each string its length and its bytes without a terminator: {"-f"}
  // goes out as 1, 2, "-f". ReadStrings expects the same order, and both ends are the same
  // program, so the raw size_t values agree.
  static void SendStrings(int fd, const std::vector<std::string>& strings) {
    std::size_t n = strings.size();
    WriteAll(fd, &n, sizeof n);
    for (const auto& s : strings) {
      n = s.size();
      WriteAll(fd, &n, sizeof n);
      WriteAll(fd, s.data(), n);
    }
  }
  static bool ReadStrings(int fd, std::vector<std::string>& strings) {
    std::size_t n = 0;
    if (!ReadAll(fd, &n, sizeof n)) return false;
    strings.resize(n);
    for (auto& s : strings) {
      std::size_t len = 0;
      if (!ReadAll(fd, &len, sizeof len)) return false;
      s.resize(len);
      if (!ReadAll(fd, s.data(), len)) return false;
    }
    return true;
  }

  static void Serve(int in, int out) {
    for (;;) {
      std::vector<std::string> args, env;
      if (!ReadStrings(in, args)) return;
      if (args.empty()) {  // the floor: this process's own peak
        rusage self{};
        getrusage(RUSAGE_SELF, &self);
        long kb = self.ru_maxrss;
        WriteAll(out, &kb, sizeof kb);
        continue;
      }
      if (!ReadStrings(in, env)) return;
      // The pointers refer to the strings in args and env, which must not change before the spawn.
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      // Standard error stays as inherited, so tidepush's messages there still show, while its
      // standard output cannot mix with the results table.
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      Outcome o;
      pid_t pid = 0;
      const auto start = std::chrono::steady_clock::now();
      if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        rusage usage{};
        // wait4 gives the usage of this child alone; RUSAGE_CHILDREN would give the largest peak
        // among the children waited for so far.
        wait4(pid, &status, 0, &usage);
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Death by a signal shows as 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
        o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        o.maxRssKb = usage.ru_maxrss;
      }
      posix_spawn_file_actions_destroy(&actions);
      // Sent after a failed spawn too, as Run waits for an answer.
      WriteAll(out, &o, sizeof o);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
};

Outcome RunOnce(Launcher& launcher, support::FcmStandIn& standIn, const std::string& dir,
                int tokens, int maxInFlight) {
  std::filesystem::remove_all(dir);
  const std::string tokenPath = dir + "/spool/push_tokens.json";
  const std::string credential = dir + "/secret/service-account.json";
  WriteFile(credential, support::CredentialJson(standIn.TokenUri(), "bench-project"), 0600);
  // Builds {"data":{"type":"receive_dm","id":"42"},"token":{"ja":[...]}}; the same "ja" is in the
  // name of the notification file below.
  common::json::Writer w;
  w.BeginObject().Key("data").BeginObject().Member("type", "receive_dm").Member("id", "42");
  w.EndObject().Key("token").BeginObject().Key("ja").BeginArray();
  for (int i = 0; i < tokens; ++i) w.String(Token(i));
  w.EndArray().EndObject().EndObject();
  WriteFile(tokenPath, w.Str());
  WriteFile(dir + "/spool/push_ja.json",
            R"({"notification":{"title":"New message","body":"You have a new direct message"}})");

  std::vector<std::string> args = {kBinary,
                                   "-f",
                                   tokenPath,
                                   "-l",
                                   dir + "/push.log",
                                   "-failedTokens",
                                   dir + "/failed.txt",
                                   "-failedExec",
                                   "/bin/true"};
  // This is the child's whole environment, so proxy or TIDEPUSH settings of the calling shell do
  // not reach it.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "NO_PROXY=*",
                                  "GOOGLE_APPLICATION_CREDENTIALS=" + credential,
                                  "TIDEPUSH_FCM_ENDPOINT=" + standIn.BaseUrl()};
  // 0 leaves the variable out, so tidepush keeps its own default.
  if (maxInFlight > 0) env.push_back("TIDEPUSH_MAX_IN_FLIGHT=" + std::to_string(maxInFlight));
  const auto sendsBefore = standIn.Sends().size();
  Outcome out = launcher.Run(args, env);
  out.sends = standIn.Sends().size() - sendsBefore;
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int tokens = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int serialTokens = argc > 2 ? std::atoi(argv[2]) : 500;
  Launcher launcher;  // first, while this process is small
  support::FcmStandIn standIn(support::TestKey::Get().key);
  standIn.SetSendBehaviour([](const support::SendRecord&) {
    support::StandInReply reply;
    reply.delay = kAnswerDelay;
    return reply;
  });
  // The process id keeps two benches running at once out of each other's directory, which RunOnce
  // deletes.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tidepush-bench-" + std::to_string(getpid())))
          .string();

  std::printf("| run | tokens | batches | wall time | for 10,000 tokens | peak RSS | sends |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  bool ok = true;
  struct Row {
    const char* name;
    int tokens;
    int maxInFlight;
  };
  for (const Row& row :
       {Row{"a batch in flight together", tokens, 0},
        Row{"one request in flight (TIDEPUSH_MAX_IN_FLIGHT=1)", serialTokens, 1}}) {
    Outcome o = RunOnce(launcher, standIn, dir, row.tokens, row.maxInFlight);
    // 500 tokens in 11 s scale to 11 * 10000 / 500 = 220 s. The row marks a scaled figure with "~"
    // and rounds its batches up: 250 tokens make (250 + 99) / 100 = 3.
    const double per10k = o.seconds * 10000.0 / row.tokens;
    std::printf("| %s | %d | %d | %.2f s | %s%.1f s | %.1f MB | %zu |\n", row.name, row.tokens,
                (row.tokens + 99) / 100, o.seconds, row.tokens == 10000 ? "" : "~", per10k,
                o.maxRssKb / 1024.0, o.sends);
    // More sends than tokens fail the run as well as fewer, so a repeated send shows up; the next
    // row still runs.
    if (o.exitCode != 0 || o.sends != static_cast<std::size_t>(row.tokens)) {
      std::fprintf(stderr, "%s: exit %d, %zu sends for %d tokens\n", row.name, o.exitCode, o.sends,
                   row.tokens);
      ok = false;
    }
  }
  std::printf("launcher floor (peak RSS inherited by each run): %.1f MB\n",
              launcher.FloorKb() / 1024.0);
  std::printf("stand-in: peak %d sends in flight, %d connections accepted\n",
              standIn.PeakConcurrentSends(), standIn.ConnectionsAccepted());
  return ok ? 0 : 1;
}
