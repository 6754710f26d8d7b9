/*
 * Carries one push job from the command line to an exit code. Run parses and checks the options,
 * then Send reads the token file, creates the messaging client and, language by language, reads
 * the message and sends the tokens in batches. Tally collects the per-token results on the way,
 * and Run writes them after Send has returned. The message and token files are deleted only as the
 * last step, so a run that fails earlier leaves them in place.
 */
#include "tidepush/run.hpp"

#include <curl/curl.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/platform.hpp"
#include "tidepush/check.hpp"
#include "tidepush/credential.hpp"
#include "tidepush/files.hpp"
#include "tidepush/follow_up.hpp"
#include "tidepush/options.hpp"
#include "tidepush/push.hpp"

namespace tidepush {

namespace {

// A language with 250 tokens makes three PushFCM calls, at offsets 0, 100 and 200.
constexpr std::size_t kBatchSize = 100;

// Keeps libcurl's global state for the run.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

// Per-token results of a run, for its summary line: no tokens, only counts
// by error code.
struct Tally {
  int sent = 0;
  int delivered = 0;
  std::map<std::string, int> failures;  // by FailureKey, in byte order

  // Counts a batch that PushFCM returned. A batch whose call failed as a whole never gets here, so
  // its tokens are missing from sent as well.
  void Add(const BatchResponse& batch) {
    for (const auto& response : batch.responses) {
      ++sent;
      if (response.success) {
        ++delivered;
      } else {
        ++failures[FailureKey(response)];
      }
    }
  }
  // "Push summary. sent=250 delivered=247 failed=3 INVALID_ARGUMENT=1 UNREGISTERED=2"
  void Write(const std::string& log) const {
    // A run without a failed token writes no summary, whatever it has sent.
    if (failures.empty()) return;
    std::string line = "Push summary. sent=" + std::to_string(sent) +
                       " delivered=" + std::to_string(delivered) +
                       " failed=" + std::to_string(sent - delivered);
    for (const auto& [code, count] : failures) line += " " + code + "=" + std::to_string(count);
    OutMessage(log, line);
  }
};

// Returns 0 or 1 and fills tally batch by batch, so that the caller still has the counts of the
// finished batches after an early return.
int Send(const Options& options, Tally& tally) {
  const std::string& log = options.l;
  PushToken pushToken;
  if (auto read = GetJsonToken(options.f, pushToken); !read) {
    OutMessage(log, "Invalid get token. File Name=" + options.f + " Error=" + read.error().text);
    return 1;
  }

  // Declared before the client, so it is destroyed after it: the global cleanup must come last.
  CurlGlobal curl;
  auto credential = LoadCredential(CredentialPath());
  if (!credential) {
    OutMessage(log, "Invalid get FCM Client. Error=" + credential.error().text);
    return 1;
  }
  auto client = GetFCMClient(*credential, SettingsFromEnvironment());
  if (!client) {
    OutMessage(log, "Invalid get FCM Client. Error=" + client.error().text);
    return 1;
  }

  std::vector<std::string> messageFiles;
  for (const auto& [langId, tokens] : pushToken.Token) {
    // The message is read even when the language has no tokens, and a failure here ends the run
    // for the languages still to come.
    PushData pushData;
    auto messagePath = GetJsonMessage(options.f, langId, pushData);
    if (!messagePath) {
      OutMessage(log,
                 "Invalid read message. lang_id=" + langId + " Error=" + messagePath.error().text);
      return 1;
    }
    messageFiles.push_back(*messagePath);
    for (std::size_t offset = 0; offset < tokens.size(); offset += kBatchSize) {
      auto sent = PushFCM(**client, pushToken.Data, tokens, offset, kBatchSize,
                          pushData.Notification, options.failedTokens);
      if (!sent) {
        // count is the offset of the batch that failed: with 250 tokens, count=200 means that the
        // first 200 had gone through.
        OutMessage(log, "Invalid push message. tokens=" + std::to_string(tokens.size()) +
                            " count=" + std::to_string(offset) + " Error=" + sent.error().text);
        return 1;
      }
      tally.Add(*sent);
    }
  }

  // Runs once, after the last batch of the last language, when PushFCM will append nothing more to
  // the failed-token file.
  if (auto ran = ExitFailedTokens(options.failedExec, options.failedTokens); !ran) {
    OutMessage(log, "Invalid exec. Exec file=" + options.failedExec + " Error=" + ran.error().text);
    return 1;
  }
  for (const auto& path : messageFiles) DeleteFile(log, path);
  DeleteFile(log, options.f);
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  common::platform::UseBinaryStandardStreams();
  std::vector<std::string> args = common::platform::Arguments(argc, argv);
  // Taken before ParseOptions, so the arguments after "check" are never parsed as push options.
  if (!args.empty() && args[0] == "check")
    return Check(std::vector<std::string>(args.begin() + 1, args.end()), std::cout, std::cerr);
  auto options = ParseOptions(args);
  if (!options) {
    std::cerr << options.error().text << "\n" << Usage();
    return 2;
  }
  if (options->help) {
    std::cerr << Usage();
    return 0;
  }
  // Without a log path OutMessage has no target, so this one message goes to standard error.
  if (options->l.empty()) {
    std::cerr << "Invalid argment.";
    return 1;
  }
  if (options->f.empty() || options->failedTokens.empty() || options->failedExec.empty()) {
    OutMessage(options->l, "Invalid argment. -f=" + options->f + " -failedTokens=" +
                               options->failedTokens + "-failedExec=" + options->failedExec);
    return 1;
  }
  // The summary follows the run's last entry, however the run ends.
  Tally tally;
  int code = Send(*options, tally);
  tally.Write(options->l);
  return code;
}

}  // namespace tidepush
