#include "tidepush/run.hpp"

#include <curl/curl.h>

#include <iostream>
#include <string>
#include <vector>

#include "tidepush/credential.hpp"
#include "tidepush/files.hpp"
#include "tidepush/follow_up.hpp"
#include "tidepush/options.hpp"
#include "tidepush/push.hpp"

namespace tidepush {

namespace {

constexpr std::size_t kBatchSize = 100;

// Keeps libcurl's global state for the run.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

int Send(const Options& options) {
  const std::string& log = options.l;
  PushToken pushToken;
  if (auto read = getJsonToken(options.f, pushToken); !read) {
    outMessage(log, "Invalid get token. File Name=" + options.f + " Error=" + read.error().text);
    return 1;
  }

  CurlGlobal curl;
  auto credential = loadCredential(credentialPath());
  if (!credential) {
    outMessage(log, "Invalid get FCM Client. Error=" + credential.error().text);
    return 1;
  }
  auto client = getFCMClient(*credential, settingsFromEnvironment());
  if (!client) {
    outMessage(log, "Invalid get FCM Client. Error=" + client.error().text);
    return 1;
  }

  std::vector<std::string> messageFiles;
  for (const auto& [langId, tokens] : pushToken.Token) {
    PushData pushData;
    auto messagePath = getJsonMessage(options.f, langId, pushData);
    if (!messagePath) {
      outMessage(log,
                 "Invalid read message. lang_id=" + langId + " Error=" + messagePath.error().text);
      return 1;
    }
    messageFiles.push_back(*messagePath);
    for (std::size_t offset = 0; offset < tokens.size(); offset += kBatchSize) {
      auto sent = pushFCM(**client, pushToken.Data, tokens, offset, kBatchSize,
                          pushData.Notification, options.failedTokens);
      if (!sent) {
        outMessage(log, "Invalid push message. tokens=" + std::to_string(tokens.size()) +
                            " count=" + std::to_string(offset) + " Error=" + sent.error().text);
        return 1;
      }
    }
  }

  if (auto ran = exitFailedTokens(options.failedExec, options.failedTokens); !ran) {
    outMessage(log, "Invalid exec. Exec file=" + options.failedExec + " Error=" + ran.error().text);
    return 1;
  }
  for (const auto& path : messageFiles) deleteFile(log, path);
  deleteFile(log, options.f);
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = ParseOptions(args);
  if (!options) {
    std::cerr << options.error().text << "\n" << Usage();
    return 2;
  }
  if (options->help) {
    std::cerr << Usage();
    return 0;
  }
  if (options->l.empty()) {
    std::cerr << "Invalid argment.";
    return 1;
  }
  if (options->f.empty() || options->failedTokens.empty() || options->failedExec.empty()) {
    outMessage(options->l, "Invalid argment. -f=" + options->f + " -failedTokens=" +
                               options->failedTokens + "-failedExec=" + options->failedExec);
    return 1;
  }
  return Send(*options);
}

}  // namespace tidepush
