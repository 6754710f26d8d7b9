/*
 * Takes the path of a push one stage at a time and records each outcome in a report: credential,
 * endpoints, access token, then the service's answer to a validate-only message. A failed stage
 * ends the walk, so the report stops at the first stage that did not work. Check wraps this for
 * the command line and keeps libcurl's global state set up around it.
 */
#include "tidepush/check.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

#include "common/file.hpp"
#include "tidepush/credential.hpp"
#include "tidepush/fcm_client.hpp"

namespace tidepush {

common::check::Report CheckSetup() {
  common::check::Report report;
  std::string path = CredentialPath();
  // Repeats the test CredentialPath makes, so a variable that is set but empty is reported as
  // "beside the executable", which is where path then points.
  const char* fromEnvironment = std::getenv("GOOGLE_APPLICATION_CREDENTIALS");
  std::string origin = fromEnvironment && *fromEnvironment ? " (GOOGLE_APPLICATION_CREDENTIALS)"
                                                           : " (beside the executable)";
  auto text = common::ReadWholeFile(path);
  if (!text) {
    report.Fail("credential", "service-account credential: " + text.error().text + origin);
    return report;
  }
  auto account = ParseServiceAccount(*text);
  // Overwrites the file's text, private key included, before the result is tested, so that the
  // failing return below is covered as well.
  std::fill(text->begin(), text->end(), '\0');
  if (!account) {
    report.Fail("credential", account.error().text + ": " + path);
    return report;
  }
  report.Ok("credential", path + origin + ": project " + account->projectId + ", account " +
                              account->clientEmail);

  FcmClientSettings settings = SettingsFromEnvironment();
  // A check reports what answered, at once: no retries.
  settings.transfer.retry.maxRetries = 0;
  bool endpointsOk = true;
  for (auto [url, what] :
       {std::pair{settings.endpoint, std::string("TIDEPUSH_FCM_ENDPOINT")},
        std::pair{account->tokenUri, std::string("service-account credential: token_uri")}}) {
    // Both addresses are tested before returning, so one run reports both when both are refused.
    if (auto checked = CheckEndpoint(url, what); !checked) {
      report.Fail("endpoints", checked.error().text);
      endpointsOk = false;
    }
  }
  // Stops before the client exists: no assertion or token is sent to an address that was refused.
  if (!endpointsOk) return report;
  report.Ok("endpoints", "tokens from " + account->tokenUri + ", messages to " + settings.endpoint);

  // Copied first, because account is moved into the client and its fields can't be relied on
  // afterwards.
  std::string tokenUri = account->tokenUri;
  FcmClient client(std::move(*account), settings);
  if (auto authorized = client.Authorize(); !authorized) {
    report.Fail("access token", authorized.error().text);
    return report;
  }
  report.Ok("access token", "issued by " + tokenUri);

  SendResponse answer = client.ValidateOnly(kCheckTopic);
  if (answer.success) {
    report.Ok("FCM", settings.endpoint + " accepted a validate-only message to the topic \"" +
                         kCheckTopic + "\" (nothing delivered)");
  } else {
    report.Fail("FCM", settings.endpoint + " refused a validate-only message to the topic \"" +
                           kCheckTopic + "\": " + answer.error);
  }
  return report;
}

int Check(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const char* usage =
      "Usage: tidepush check\n"
      "  Checks the service-account credential, an access token from its token endpoint and\n"
      "  the FCM endpoint (a validate-only message to the topic \"tidepush-check\"), without\n"
      "  sending a notification.\n";
  if (!args.empty()) {
    if (args.size() == 1 &&
        (args[0] == "-h" || args[0] == "--h" || args[0] == "-help" || args[0] == "--help")) {
      err << usage;
      return 0;
    }
    err << "unexpected argument: " << args[0] << "\n" << usage;
    return 2;
  }
  // The client and its connections live inside CheckSetup and are gone when it returns, so the
  // global cleanup comes after the last use of a handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  common::check::Report report = CheckSetup();
  report.Print(out);
  curl_global_cleanup();
  return report.Status();
}

}  // namespace tidepush
