/*
 * Reads the configuration file into settings and reports on the file's lines and then on the
 * values they give. ReadSettings comes first: it lays the file over the defaults, notes skipped
 * lines and unknown or repeated keys, and then fills in derived values, the absolute log directory
 * and the configuration path. CheckValues takes that result and runs the group checks in report
 * order; some of them rely on those last steps, as CheckLogs does on the log directory and
 * CheckIceServers on the path. Where they can, the checks ask the parsers of the modules that use
 * a setting, so that the verdict is the same as theirs. Secrets stay out of the findings:
 * passwords are only tested for being empty, and URLs lose their query.
 */
#include "check/settings_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>

#include "check/certificate_check.hpp"
#include "cluster/redis_protocol.hpp"
#include "common/file.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "config/tls_settings.hpp"
#include "config/websocket_log.hpp"
#include "execution/execution.hpp"
#include "execution/keys.hpp"
#include "execution/settings.hpp"
#include "httpClient/gpt_client.hpp"
#include "httpClient/url.hpp"
#include "integratedServer/allow_list.hpp"
#include "logger/writer.hpp"
#include "webmeeting/ice_servers.hpp"
#include "webmeeting/settings.hpp"

namespace check {
namespace {

namespace key = config::key;
namespace fs = std::filesystem;

// Compares ASCII ranges directly, so the result depends neither on the locale nor on the sign of
// char.
bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// string_view doesn't convert to std::string by itself, and the names of findings are strings.
std::string K(std::string_view name) {
  return std::string(name);
}

// A URL as a report shows it: without its query, which may carry a token.
std::string Shown(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

// The reason of a URL parse error (`parse "<url>": <reason>`), without the
// URL itself.
std::string UrlReason(const std::string& error) {
  // The last match is taken, because the quoted URL may itself hold a quote, a colon and a space;
  // cutting at the first would then leave part of the URL in the report.
  std::size_t at = error.rfind("\": ");
  return at == std::string::npos ? error : error.substr(at + 3);
}

// Why start-up skips a line that is neither empty nor a comment. The
// line's text is never shown (it may hold a secret); only a key it starts
// with, when "=" follows that key.
std::string SkippedLineReason(std::string_view line) {
  // `i` ends up as the length of the leading run of key characters, `after` as the first place
  // past the blanks that follow it. The tests below go from the special cases to the general one,
  // and the first that fits gives the reason.
  std::size_t i = 0;
  while (i < line.size() && IsKeyChar(line[i])) ++i;
  std::string_view name = line.substr(0, i);
  std::size_t after = i;
  while (after < line.size() && (line[after] == ' ' || line[after] == '\t')) ++after;
  bool equalsFollows = after < line.size() && line[after] == '=';
  if (i == 0) return "it starts with neither a key nor \"#\"";
  // Comes before the white space test, so "a=1" and "a =1" both get this reason.
  if (i == 1 && equalsFollows) return "a key has two characters at least";
  // For "nodePort =80", i is 8 and after is 9, so the blank between them is the reason.
  if (after > i && equalsFollows)
    return fmt::format("white space between the key {} and \"=\"", name);
  // Reached by a line such as "nodePort=" or "nodePort= 80", where nothing stands directly behind
  // the "=".
  if (i < line.size() && line[i] == '=') return fmt::format("no value right after {}=", name);
  if (line.find('=') == std::string_view::npos) return "no \"=\" in it";
  // What is left has an "=" further on: in "node-port=80" the run of key characters stops at "-".
  return "the key holds a character other than letters, digits and \"_\"";
}

// The number of single-character insertions, deletions and replacements that turn `a` into `b`,
// with ASCII case ignored. One row of the usual table is kept and overwritten for each character
// of `a`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  // Turning an empty prefix of `a` into the first j characters of `b` takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // row[j] still holds the previous row's value here. It is saved before being overwritten, as
      // the next column needs it as its diagonal.
      std::size_t above = row[j];
      bool same = common::ToLowerAscii(a[i - 1]) == common::ToLowerAscii(b[j - 1]);
      // The three candidates are a deletion, an insertion and a replacement, the last free when
      // the characters match. For "ab" and "b" the row goes from 0,1 to 1,1 and then to 2,1, so
      // the distance is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string LineList(const std::vector<int>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += i + 1 == lines.size() ? " and " : ", ";
    out += std::to_string(lines[i]);
  }
  return out;
}

// The TLS settings: mode, the pair, the certificate, the CA file.
void CheckTls(const config::Config& settings, std::time_t now, Report& report) {
  const std::string& cert = settings.Get(key::kNodeSSLCert);
  const std::string& keyPath = settings.Get(key::kNodeSSLKey);
  const std::string& ca = settings.Get(key::kNodeSSLCa);
  // With neither file set, plain HTTP is a valid choice and passes; a CA file set beside it fails,
  // since it then has no effect.
  if (cert.empty() && keyPath.empty()) {
    report.Ok("TLS", "off: plain HTTP (nodeSSLCert and nodeSSLKey are not set)");
    if (!ca.empty())
      report.Fail(K(key::kNodeSSLCa),
                  "not used without nodeSSLCert and nodeSSLKey: calls to the product's web "
                  "server trust the system's roots instead");
    return;
  }
  // Exactly one of the two is empty here, as both empty returned above. The finding is named after
  // the missing one, and its text names the one that is set.
  if (cert.empty() || keyPath.empty()) {
    report.Fail(cert.empty() ? K(key::kNodeSSLCert) : K(key::kNodeSSLKey),
                fmt::format("not set while {} is: the server speaks plain HTTP and the other "
                            "file is not used",
                            cert.empty() ? key::kNodeSSLKey : key::kNodeSSLCert));
    return;
  }
  // A failed status ends the check, so setup.config is dereferenced further down only after the
  // pair has loaded.
  common::tls::TlsSetup setup = config::GetTLSConfig(settings);
  if (!setup.status) {
    report.Fail("TLS", fmt::format("mode {}: {}: the server would not serve", setup.mode,
                                   setup.status.error().text));
    return;
  }
  report.Ok("TLS", fmt::format("mode {}: {} and {} load, and the key belongs to the certificate",
                               setup.mode, cert, keyPath));
  CertificateCheckOptions options;
  options.now = now;
  if (const std::string& url = settings.Get(key::kRserverURL); !url.empty()) {
    // A URL that doesn't parse leaves options.host as it was, without a finding here.
    if (auto parsed = httpClient::ParseUrl(url)) options.host = parsed->host;
  }
  CheckServerCertificate(*setup.config, options, report);
  if (setup.config->HasRoots()) CheckCaCertificates(*setup.config, now, report);
}

void CheckAllowList(const config::Config& settings, Report& report) {
  const std::string& value = settings.Get(key::kNodeAllowHosts);
  bool bad = false;
  std::size_t pos = 0;
  for (;;) {
    std::size_t comma = value.find(',', pos);
    std::string_view piece = std::string_view(value).substr(
        pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // The loopback name is the one entry that passes without being an IP address.
    if (piece != config::kLoopbackHostName) {
      boost::system::error_code ec;
      boost::asio::ip::make_address(piece, ec);
      if (ec) {
        bad = true;
        report.Fail(K(key::kNodeAllowHosts),
                    piece.empty()
                        ? std::string("an empty entry (a stray comma?) never matches")
                        : fmt::format("\"{}\" is not an IP address: it never matches", piece));
      }
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // One bad entry is enough to withhold the line on who is admitted.
  if (bad) return;
  std::vector<std::string> admitted = integratedServer::GetArrayOfAllowHttpIPs(value);
  // std::remove only moves the entries to keep to the front, and erase then cuts the rest. The
  // loopback name is thus left out of the line.
  admitted.erase(std::remove(admitted.begin(), admitted.end(), config::kLoopbackHostName),
                 admitted.end());
  report.Ok(K(key::kNodeAllowHosts),
            fmt::format("{} admitted to /api and /gpt-content-send", fmt::join(admitted, ", ")));
}

// NTLM is looked at first and ends the check when its user is set, so Basic settings beside it are
// only reported as unused. A password without its user counts for nothing: it fails, and the check
// goes on to the next kind.
void CheckCredentials(const config::Config& settings, Report& report) {
  const std::string& ntlmUser = settings.Get(key::kNodeNTLMUser);
  const std::string& ntlmPassword = settings.Get(key::kNodeNTLMPassword);
  const std::string& basicUser = settings.Get(key::kNodeBasicUser);
  const std::string& basicPassword = settings.Get(key::kNodeBasicPassword);
  if (!ntlmUser.empty()) {
    report.Ok("credentials", "Windows integrated (NTLM) as " + ntlmUser +
                                 " for calls to the product's web server");
    if (ntlmPassword.empty()) report.Warn(K(key::kNodeNTLMPassword), "not set: an empty password");
    if (!basicUser.empty() || !basicPassword.empty())
      report.Warn(K(key::kNodeBasicUser), "not used: nodeNTLMUser is set and wins");
    return;
  }
  if (!ntlmPassword.empty())
    report.Fail(K(key::kNodeNTLMPassword), "set without nodeNTLMUser: not used");
  if (!basicUser.empty()) {
    report.Ok("credentials",
              "HTTP Basic as " + basicUser + " for calls to the product's web server");
    if (basicPassword.empty())
      report.Warn(K(key::kNodeBasicPassword), "not set: an empty password");
    return;
  }
  if (!basicPassword.empty())
    report.Fail(K(key::kNodeBasicPassword), "set without nodeBasicUser: not used");
  // Also reached after a lone password has failed above, since calls then carry no authentication
  // either.
  report.Ok("credentials", "none: calls to the product's web server carry no authentication");
}

void CheckCgiUrls(const config::Config& settings, bool viewerFromFile, Report& report) {
  // On a refusal only the reason and the consequence are shown, not the URL; on success the URL
  // appears without its query.
  auto one = [&](std::string_view name, const std::string& url, const std::string& note,
                 const std::string& consequence) {
    auto parsed = httpClient::ParseUrl(url);
    if (!parsed) {
      report.Fail(K(name), UrlReason(parsed.error().text) + ": " + consequence);
      return;
    }
    report.Ok(K(name), Shown(url) + note);
  };
  one(key::kNodeWebhookURL, settings.Get(key::kNodeWebhookURL), "",
      "every call to the web meeting webhook and the GPT link module fails");
  one(key::kSvwrCGIURL, settings.Get(key::kSvwrCGIURL),
      viewerFromFile ? "" : " (from nodeWebhookURL's directory)",
      "every call to the smart viewer module fails");
}

void CheckGpt(const config::Config& settings, Report& report) {
  // Each group of settings alone, so that each failure is named; the
  // verdict is start-up's own.
  auto alone = [&](std::initializer_list<std::string_view> keys) {
    // Starts from an empty configuration and copies only the named keys that are present, so a
    // fault in another group can't cause this group's failure.
    config::Config part;
    for (std::string_view k : keys)
      if (settings.Has(k)) part.Set(k, settings.Get(k));
    return execution::GptOptionsFromConfig(part);
  };
  bool failed = false;
  if (auto r = alone({key::kGptHTTPMaxConnection}); !r) {
    failed = true;
    report.Fail(K(key::kGptHTTPMaxConnection),
                fmt::format("[{}] is not an integer of 0 or more: the server would not serve",
                            settings.Get(key::kGptHTTPMaxConnection)));
  }
  if (auto r = alone({key::kGptHTTPTimeout}); !r) {
    failed = true;
    report.Fail(K(key::kGptHTTPTimeout),
                fmt::format("[{}] is not an integer of 1 or more: the server would not serve",
                            settings.Get(key::kGptHTTPTimeout)));
  }
  if (auto r = alone({key::kGptProxyServerName, key::kGptProxyServerPort}); !r) {
    failed = true;
    // True when exactly one of the two is empty. When both are set, the reason comes from the
    // parser instead, with the quoted URL cut off.
    bool half = settings.Get(key::kGptProxyServerName).empty() !=
                settings.Get(key::kGptProxyServerPort).empty();
    report.Fail("gptProxyServerName, gptProxyServerPort",
                (half ? std::string("set one without the other") : UrlReason(r.error().text)) +
                    ": the server would not serve");
  }
  // The full set is tried only when each group has passed, so one bad value isn't reported twice.
  if (failed) return;
  auto options = execution::GptOptionsFromConfig(settings);
  if (!options) {  // not reached: each group passed alone
    report.Fail("ChatGPT client", options.error().text);
    return;
  }
  std::string proxy = "none (the environment's HTTPS_PROXY, HTTP_PROXY and NO_PROXY apply)";
  if (options->proxy) {
    proxy = *options->proxy;
    if (!options->proxyAuthorization.empty()) proxy += " with Basic credentials";
  } else if (!settings.Get(key::kGptProxyServerAuthUser).empty() ||
             !settings.Get(key::kGptProxyServerAuthPassword).empty()) {
    report.Warn(K(key::kGptProxyServerAuthUser),
                "not used without gptProxyServerName and gptProxyServerPort");
  }
  // The cast drops any part of a second.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options->timeout).count();
  // A maximum of 0 means that there is no limit.
  std::string limit = options->maxHostConnections > 0
                          ? fmt::format("{} connections per host", options->maxHostConnections)
                          : std::string("no connection limit");
  std::string azure =
      settings.Get(key::kGptAzureDomain).empty()
          ? std::string("no host is Azure OpenAI")
          : "Azure OpenAI hosts contain \"" + settings.Get(key::kGptAzureDomain) + "\"";
  report.Ok("ChatGPT client",
            fmt::format("{} s per request, {}, proxy {}; {}", seconds, limit, proxy, azure));
}

// Checks the four log settings independently, so that one run names every bad one. The summary
// line at the end appears only when none of them failed.
void CheckLogs(const config::Config& settings, Report& report) {
  bool failed = false;
  const std::string& dir = settings.Get(key::kLogDir);
  // The directory is made at start when missing, with its parents: only a
  // file where a directory must be stops that.
  std::error_code ec;
  fs::path path = common::platform::PathOf(dir);
  fs::path existing = path;
  // Climbs to the nearest ancestor that exists: for /var/log/a/b with only /var/log there, it
  // stops at /var/log. The has_relative_path test ends the climb at the root, whose parent is the
  // root itself and would keep the loop going for ever.
  while (!existing.empty() && !fs::exists(existing, ec) && existing.has_relative_path())
    existing = existing.parent_path();
  std::string where = dir;
  // exists and is_directory take the error code so that a path that can't be examined gives false
  // instead of an exception.
  if (fs::exists(existing, ec) && !fs::is_directory(existing, ec)) {
    failed = true;
    report.Fail(K(key::kLogDir), fmt::format("{}: {} is not a directory: start-up stops", dir,
                                             common::platform::Utf8Of(existing)));
  } else if (existing != path) {
    where += " (made at the first start)";
  }
  const std::string& rotate = settings.Get(key::kLogRotateTime);
  // Only the success of the parse matters here; the time it yields is dropped.
  if (auto r = logger::ParseRotateTime(rotate, std::chrono::system_clock::now()); !r) {
    failed = true;
    report.Fail(K(key::kLogRotateTime), fmt::format("[{}]: {}: start-up stops (\"day\", \"hour\", "
                                                    "\"immediate\" or hh:mm:ss)",
                                                    rotate, r.error().text));
  }
  const std::string& retention = settings.Get(key::kFileRetentionPeriod);
  if (auto r = logger::ParseRetention(retention); !r) {
    failed = true;
    report.Fail(K(key::kFileRetentionPeriod),
                fmt::format("[{}]: {}: start-up stops", retention, r.error().text));
  }
  const std::string& detailed = settings.Get(key::kAllWebSocketLog);
  // Unlike the failures above, this one doesn't stop start-up: the detailed log just stays off.
  if (detailed != "on" && detailed != "off") {
    failed = true;
    report.Fail(K(key::kAllWebSocketLog),
                fmt::format("[{}] is neither \"on\" nor \"off\": the detailed WebSocket log stays "
                            "off",
                            detailed));
  }
  if (failed) return;
  report.Ok("logs",
            fmt::format("in {}, rotated at \"{}\", kept {} days, detailed WebSocket log {}", where,
                        rotate, retention, config::DetailedWebSocketLog(settings) ? "on" : "off"));
}

void CheckIceServers(const config::Config& settings, Report& report) {
  // iceservers.conf lies beside the configuration file.
  const std::string& path = settings.Get(key::kConfigPath);
  std::size_t slash = path.find_last_of(common::platform::kPathSeparators);
  // "conf/tidewire.conf" gives "conf", and a bare file name gives ".". For a file directly under
  // the root, substr(0, 0) would be empty, so the next line keeps the separator itself.
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  if (slash == 0) directory = path.substr(0, 1);
  std::string file = directory + "/" + webmeeting::kIceServersFileName;
  std::error_code ec;
  bool present = fs::exists(common::platform::PathOf(file), ec);

  webmeeting::IceServerConfig ice;
  // Loaded even when the file is missing, because the three settings alone can give entries, which
  // the report then calls built in.
  common::Status loaded = ice.Load(directory, {settings.Get(webmeeting::kNodeIceHostDomain),
                                               settings.Get(webmeeting::kNodeTurnUser),
                                               settings.Get(webmeeting::kNodeTurnCredential)});
  // A failed load is reported only when the file is there; its absence is no fault.
  if (present && !loaded)
    report.Fail("iceservers.conf",
                file + ": " + loaded.error().text + ": start-up reads no more of it");
  else if (present)
    report.Ok("iceservers.conf", file + " reads");

  std::vector<std::string> urls;
  for (const auto& entry : ice.Data()) {
    for (const auto& url : entry.Urls) {
      urls.push_back(url);
      // Lower case makes "STUN:host" count as known. rfind with position 0 matches only at the
      // very start, so this is a plain prefix test.
      std::string lower = common::ToLowerAscii(url);
      bool known = false;
      for (const char* scheme : {"stun:", "stuns:", "turn:", "turns:"})
        known = known || lower.rfind(scheme, 0) == 0;
      if (!known)
        report.Warn("ICE servers",
                    fmt::format("\"{}\" is no stun:, stuns:, turn: or turns: URL", url));
    }
  }
  if (ice.Data().empty()) {
    report.Warn(
        "ICE servers",
        fmt::format("none for browsers ({} is not set{}): calls across NAT can't be set up",
                    webmeeting::kNodeIceHostDomain,
                    present ? ", and iceservers.conf gives none" : " and there is no " + file));
    return;
  }
  // Counts entries, not URLs: one entry with two URLs reads "1 entry for browsers" followed by
  // both.
  std::size_t entries = ice.Data().size();
  report.Ok("ICE servers",
            fmt::format("{} entr{} for browsers: {}{}", entries, entries == 1 ? "y" : "ies",
                        fmt::join(urls, ", "), present ? "" : " (built in; no " + file + ")"));
}

}  // namespace

// Finds the key to suggest for a misspelt one, or an empty string when none is near. Starting at 3
// with a strict "<" admits at most two edits, and among equally near keys the first in the table
// wins: "nodePrt" is one edit from nodePort. Keys that start-up sets itself are never suggested.
std::string NearestKnownKey(std::string_view name) {
  std::string best;
  std::size_t bestDistance = 3;
  for (const auto& known : execution::KnownKeys()) {
    if (known.internal) continue;
    std::size_t d = common::EqualsIgnoreCase(known.name, name) ? 0 : EditDistance(known.name, name);
    if (d < bestDistance) {
      bestDistance = d;
      best = std::string(known.name);
    }
  }
  return best;
}

// Gives no settings only when the file can't be read for a reason other than not existing. A
// missing file is a failure in the report, yet the defaults are returned so that the other checks
// can run.
std::optional<Settings> ReadSettings(const std::string& path, const std::string& executableDir,
                                     Report& report) {
  config::Config settings;
  // Must come first, so that the file's values replace the defaults.
  config::SetDefaults(settings);
  auto text = common::ReadWholeFile(path);
  bool missing = !text && text.error().code == std::errc::no_such_file_or_directory;
  if (!text && !missing) {
    report.Fail("configuration", text.error().text + ": start-up stops");
    return std::nullopt;
  }
  if (missing) {
    report.Fail("configuration",
                path + " does not exist: start-up goes on with the built-in defaults");
  }

  if (text) {
    // Line by line, with the store's own parser, so that what is read here
    // is what start-up reads. The findings follow the file's order, after
    // the line on the file itself.
    std::map<std::string, std::vector<int>, std::less<>> lines;
    // Each finding is kept with a line number, as they arise in two passes: per line first, then
    // per key in the order of the names. Sorting merges the two.
    std::vector<std::pair<int, Finding>> byLine;
    auto fail = [&](int line, std::string what, std::string detail) {
      byLine.push_back({line, {Level::kFail, std::move(what), std::move(detail)}});
    };
    std::string_view all = *text;
    int number = 0;
    // A last line without a newline ends at the end of the text, and a final newline opens no
    // further line.
    for (std::size_t pos = 0; pos < all.size();) {
      std::size_t eol = all.find('\n', pos);
      if (eol == std::string_view::npos) eol = all.size();
      std::string_view line = all.substr(pos, eol - pos);
      pos = eol + 1;
      ++number;
      // Drops the carriage return of a CRLF file, so that an otherwise blank line counts as empty.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == '#' || IsSpace(line.front())) continue;
      auto pair = config::Config::Parse(line, "=");
      if (pair.empty()) {
        fail(number, fmt::format("line {}", number),
             "not read by start-up: " + SkippedLineReason(line));
        continue;
      }
      // A single line yields one pair at most, so the first is the only one.
      const auto& [name, value] = *pair.begin();
      lines[name].push_back(number);
      // What follows the value: white space ends it, and only a comment
      // may come after.
      std::size_t valueEnd = line.find(value, name.size()) + value.size();
      std::string_view rest = common::TrimLeft(line.substr(valueEnd), " \t\f\v");
      if (!rest.empty() && rest.front() != '#') {
        fail(number, name,
             fmt::format("line {}: text after the value is not read (white space ends a value; a "
                         "comment after it starts with \"#\")",
                         number));
      }
    }
    for (const auto& [name, at] : lines) {
      const execution::KnownKey* known = execution::FindKnownKey(name);
      if (known == nullptr) {
        std::string nearest = NearestKnownKey(name);
        // A key used on several lines gets one finding, placed at its first line and listing them
        // all.
        fail(at.front(), name,
             fmt::format("unknown key (line{} {}){}", at.size() > 1 ? "s" : "", LineList(at),
                         nearest.empty() ? "" : ", did you mean " + nearest + "?"));
      } else if (known->internal) {
        fail(at.front(), name,
             fmt::format("set by start-up itself: line {} is not used", at.back()));
      } else if (at.size() > 1) {
        byLine.push_back(
            {at.front(),
             {Level::kWarn, name,
              fmt::format("set on lines {}: line {} is used", LineList(at), at.back())}});
      }
    }
    // The values come from one parse of the whole text; the pass over the lines served only the
    // findings.
    for (auto& [k, v] : config::Config::Parse(*text, "=")) settings.Set(k, std::move(v));
    // `lines` has one element per key, so a key set twice counts once, and unknown keys count too.
    report.Ok("configuration",
              fmt::format("{}: {} setting{}", path, lines.size(), lines.size() == 1 ? "" : "s"));
    // The sort must be stable: findings on the same line keep the order they were made in, with
    // text after a value before a finding on the key.
    std::stable_sort(byLine.begin(), byLine.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [line, finding] : byLine) report.Add(std::move(finding));
  }
  // Must be read before DeriveValues, after which a derived URL looks the same as one from the
  // file.
  bool viewerDerived = !settings.Has(key::kSvwrCGIURL);
  config::DeriveValues(settings);
  // From here on the directory is absolute, so that CheckLogs examines the place the logs would go
  // to and not one under the current directory.
  settings.Set(key::kLogDir,
               execution::AbsoluteLogDirectory(settings.Get(key::kLogDir), executableDir));
  settings.Set(key::kConfigPath, path);
  return Settings{std::move(settings), viewerDerived};
}

// A whole number of seconds from `low` to `high`, or the default when the
// key is not set.
void CheckSeconds(const config::Config& settings, std::string_view key, long long low,
                  long long high, std::chrono::seconds fallback, std::string_view meaning,
                  std::string_view otherwise, Report& report) {
  // An empty value is treated as not set. Both bounds are inclusive: with 1 to 3600, "3600" passes
  // and "0" fails with the text in `otherwise`.
  const std::string& value = settings.Get(key);
  if (value.empty()) {
    report.Ok(K(key), fmt::format("{} s (the default): {}", fallback.count(), meaning));
    return;
  }
  auto seconds = httpClient::ParseDecimal(value);
  if (!seconds || *seconds < low || *seconds > high) {
    report.Fail(K(key), fmt::format("[{}] is not a whole number of seconds from {} to {}: {}",
                                    value, low, high, otherwise));
    return;
  }
  report.Ok(K(key), fmt::format("{} s: {}", *seconds, meaning));
}

// nodeRedisURL: the cluster this process would join. The value may hold a
// password: only the reason of a refusal is shown, and the address
// without it.
void CheckCluster(const config::Config& settings, Report& report) {
  const std::string& value = settings.Get(key::kNodeRedisURL);
  if (value.empty()) {
    report.Ok(K(key::kNodeRedisURL), "not set: this process serves alone");
    return;
  }
  // A refusal here means that the online check makes no Redis call either, as it parses the same
  // value.
  auto address = cluster::redis::ParseUrl(value);
  if (!address) {
    report.Fail(K(key::kNodeRedisURL), address.error().text + ": the server would not serve");
    return;
  }
  report.Ok(K(key::kNodeRedisURL),
            "a node of the cluster that shares " + address->Display() + " (docs/cluster.md)");
}

// The order of these calls is the order of the report. The settings must come from ReadSettings,
// which has already derived values and made paths absolute.
void CheckValues(const Settings& settings, std::time_t now, Report& report) {
  const config::Config& values = settings.values;
  CheckTls(values, now, report);
  CheckAllowList(values, report);
  CheckCredentials(values, report);
  // viewerDerived is inverted, since the callee asks whether the viewer's URL came from the file.
  CheckCgiUrls(values, !settings.viewerDerived, report);
  CheckGpt(values, report);
  CheckLogs(values, report);
  CheckIceServers(values, report);
  CheckCluster(values, report);
  // The lower bound of 0 allows a stop without any spreading.
  CheckSeconds(values, config::key::kNodeDrainSeconds, 0, execution::kMaxDrainWindow.count(),
               execution::kDefaultDrainWindow,
               "a stop closes the WebSocket sessions spread over this window",
               "the server would not serve", report);
  // The default of 30 s also stands in the text for a refused value, so the two must be changed
  // together.
  CheckSeconds(values, webmeeting::kNodeWebhookRetryMax, 1, 3600, std::chrono::seconds(30),
               "the longest wait between two attempts of a webhook event",
               "start-up uses 30 s instead", report);
}

}  // namespace check
