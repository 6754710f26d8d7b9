// What `tidewire check --online` adds: it calls the product's web meeting
// webhook and smart viewer module, and the ChatGPT endpoint's host, with
// the settings start-up would use, and says what answered.
//
// Each call is a plain GET without parameters, so that no module acts on
// it: the webhook is not sent an event or a user to authenticate. A GET
// shows that the module answers at its URL and that the web server takes
// the configured credentials (Basic or NTLM as the CGI client sends them):
//
//   2xx, and 4xx other than 401, 403, 404   ok: the module answers
//   401                                       FAIL: credentials refused or missing
//   403, 404, 3xx (calls follow no redirect)  FAIL
//   5xx                                       warning: the module runs but failed
//   no answer                                 FAIL, with the reason
//
// The ChatGPT endpoint is given with each chat request, so no setting names
// it: the host asked is `gptUrl` (https://api.openai.com/ unless given),
// reached through the configured proxy (or the environment's), without an
// access key. Any HTTP answer passes.
#pragma once

#include <chrono>
#include <string>

#include "common/check_report.hpp"
#include "config/config.hpp"

namespace check {

using common::check::Finding;
using common::check::Level;
using common::check::Report;

inline constexpr const char* kDefaultGptUrl = "https://api.openai.com/";

struct OnlineOptions {
  std::string gptUrl = kDefaultGptUrl;
  // Each call's whole time limit.
  std::chrono::milliseconds limit{10000};
};

void CheckOnline(const config::Config& settings, const OnlineOptions& options, Report& report);

}  // namespace check
