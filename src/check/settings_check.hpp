// What `tidewire check` says about rserver.conf: its lines and keys, and
// each value as start-up would take it. Nothing here writes a file, opens
// a log or reaches the network.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "common/check_report.hpp"
#include "config/config.hpp"

namespace check {

using common::check::Finding;
using common::check::Level;
using common::check::Report;

// The settings as start-up would hold them.
struct Settings {
  config::Config values;
  // svwrCGIURL is not in the file: start-up derives it from nodeWebhookURL.
  bool viewerDerived = false;
};

// Reads the configuration file and reports on it: the file itself (missing
// or unreadable: FAIL), lines that start-up skips although they look like
// settings, text after a value, unknown keys (with the nearest known key
// when one is close), keys given twice. Returns the settings as start-up
// would hold them (defaults, the file, derived values, LogDir made
// absolute with `executableDir`, the configuration path), or nothing when
// start-up would stop at the file.
std::optional<Settings> ReadSettings(const std::string& path, const std::string& executableDir,
                                     Report& report);

// Each value as start-up would take it: TLS (certificate, key, chain,
// expiry, CA file), the allow-list, the credentials for the product's web
// server, the CGI URLs, the ChatGPT client's settings, the logs and the
// ICE server list (iceservers.conf beside the configuration file). `now`
// is the time the certificates are checked at.
void CheckValues(const Settings& settings, std::time_t now, Report& report);

// The known key nearest to an unknown one (case aside, or at most two
// letters off), or "" when none is close.
std::string NearestKnownKey(std::string_view name);

}  // namespace check
