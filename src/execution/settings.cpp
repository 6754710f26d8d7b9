/*
 * Turns the text settings of a Config into typed option structs, keeping no state between calls.
 * Each value comes from settings.Get, an empty numeric setting means the default, and numbers go
 * through ParseDecimal before their range is checked. Bad input ends in one of two ways here: the
 * drain window and the ChatGPT options log it and return an error, while the web meeting's retry
 * limit logs it and keeps its default. The TLS set-up made by ServerOptionsFromConfig is meant to
 * be passed on to CgiOptionsFromConfig, so the server's options are built first.
 */
#include "execution/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/platform.hpp"
#include "config/tls_settings.hpp"
#include "httpClient/url.hpp"
#include "integratedServer/allow_list.hpp"
#include "integratedServer/ports.hpp"
#include "logger/error_log.hpp"
#include "webmeeting/ice_servers.hpp"
#include "webmeeting/settings.hpp"
#include "webmeeting/webhook_journal.hpp"

namespace execution {

namespace key = config::key;

// nodeAllowHosts' default names the host that the allow-list takes for the
// loopback addresses.
static_assert(config::kLoopbackHostName == integratedServer::kLoopbackHostName);

// Reports no failure of its own, so a caller can't tell from this call that the ports or
// certificates were wrong. Members not set here, such as context, have to be filled in by the
// caller before the server is created.
integratedServer::IntegratedServerOptions ServerOptionsFromConfig(const config::Config& settings) {
  integratedServer::IntegratedServerOptions options;
  options.allowList = integratedServer::GetArrayOfAllowHttpIPs(settings.Get(key::kNodeAllowHosts));
  options.ports =
      integratedServer::GetPortRange(settings.Get(key::kNodePort), settings.Get(key::kPortRange));
  options.tls = config::GetTLSConfig(settings);
  return options;
}

common::Result<std::chrono::seconds> DrainWindowFromConfig(const config::Config& settings) {
  const std::string& value = settings.Get(key::kNodeDrainSeconds);
  if (value.empty()) return kDefaultDrainWindow;
  auto seconds = httpClient::ParseDecimal(value);
  // The parse result is tested first because reading the value of a failed parse is not allowed.
  // Both ends are accepted, so "0" and "3600" pass, while "3601" is refused rather than cut down
  // to the maximum.
  if (!seconds || *seconds < 0 || *seconds > kMaxDrainWindow.count()) {
    common::Error error(fmt::format("{} in rserver.conf is invalid value", key::kNodeDrainSeconds));
    logger::ErrorWithLogf("{}. {} must be a whole number of seconds from 0 to {}. value:[{}]",
                          error.text, key::kNodeDrainSeconds, kMaxDrainWindow.count(), value);
    return error;
  }
  return std::chrono::seconds(*seconds);
}

// The path and URL are filled in even when write-back is off, so callers must test enabled and not
// whether the strings are empty.
PortWriteBack PortWriteBackFromConfig(const config::Config& settings) {
  const std::string& rserverURL = settings.Get(key::kRserverURL);
  return {!settings.Get(key::kPortRange).empty() && !rserverURL.empty(),
          settings.Get(key::kConfigPath), rserverURL};
}

httpClient::CgiOptions CgiOptionsFromConfig(const config::Config& settings,
                                            common::tls::TlsSetup tls) {
  httpClient::CgiOptions options;
  options.ntlmUser = settings.Get(key::kNodeNTLMUser);
  options.ntlmPassword = settings.Get(key::kNodeNTLMPassword);
  options.basicUser = settings.Get(key::kNodeBasicUser);
  options.basicPassword = settings.Get(key::kNodeBasicPassword);
  options.tls = std::move(tls);
  return options;
}

// Checks connections, then the timeout, then the proxy, and returns at the first failure, so one
// wrong setting hides those after it from the log. Options are returned only when all three groups
// pass.
common::Result<httpClient::GptOptions> GptOptionsFromConfig(const config::Config& settings) {
  using httpClient::ParseDecimal;
  httpClient::GptOptions options;

  // Connections per host.
  if (const std::string& value = settings.Get(key::kGptHTTPMaxConnection); !value.empty()) {
    auto n = ParseDecimal(value);
    if (!n) {
      logger::ErrorWithLogf("{} in rserver.conf is invalid value. {}:[{}] detail:[{}]",
                            key::kGptHTTPMaxConnection, key::kGptHTTPMaxConnection, value,
                            n.error().text);
      return n.error();
    }
    // Zero passes this check and is handed on unchanged; only negative numbers are refused.
    if (*n < 0) {
      common::Error error(
          fmt::format("{} in rserver.conf is invalid value", key::kGptHTTPMaxConnection));
      logger::ErrorWithLogf("{}. {} must be set to a value of 0 or more. value:[{}]", error.text,
                            key::kGptHTTPMaxConnection, *n);
      return error;
    }
    // long has 32 bits on some platforms, Windows among them, so larger values are capped instead
    // of being cut off by the cast: 3000000000 becomes 2147483647.
    options.maxHostConnections = *n > 0x7fffffffLL ? 0x7fffffffL : static_cast<long>(*n);
  }

  // Whole-request time limit.
  std::string timeout = settings.Get(key::kGptHTTPTimeout);
  // The default is put in as text so that it takes the same path through parsing and range check
  // as a configured value.
  if (timeout.empty()) timeout = "60";
  auto seconds = ParseDecimal(timeout);
  if (!seconds) {
    logger::ErrorWithLogf("{} in rserver.conf is invalid value. {}:[{}] detail:[{}]",
                          key::kGptHTTPTimeout, key::kGptHTTPTimeout, timeout,
                          seconds.error().text);
    return seconds.error();
  }
  // Unlike the connection limit, zero is refused here, so the timeout that reaches the client is
  // at least one second.
  if (*seconds <= 0) {
    common::Error error(fmt::format("{} in rserver.conf is invalid value", key::kGptHTTPTimeout));
    logger::ErrorWithLogf("{}. {} must be set to a value greater than or equal to 1. value:[{}]",
                          error.text, key::kGptHTTPTimeout, *seconds);
    return error;
  }
  // Beyond a day the limit makes no practical difference; it keeps the
  // millisecond count within range.
  options.timeout = std::chrono::seconds(std::min<long long>(*seconds, 1LL << 31));

  // Proxy.
  const std::string& name = settings.Get(key::kGptProxyServerName);
  const std::string& port = settings.Get(key::kGptProxyServerPort);
  if (!name.empty() && !port.empty()) {
    // Name and port are joined and parsed as one authority, so "proxy.local" and "8080" are
    // checked as "//proxy.local:8080". A malformed name and a malformed port therefore give the
    // same log line, which names both keys.
    auto parsed = httpClient::ParseAuthority("//" + name + ":" + port);
    if (!parsed) {
      logger::ErrorWithLogf("{} or {} in rserver.conf is invalid url. {}:[{}] {}:[{}] detail:[{}]",
                            key::kGptProxyServerName, key::kGptProxyServerPort,
                            key::kGptProxyServerName, name, key::kGptProxyServerPort, port,
                            parsed.error().text);
      return parsed.error();
    }
    options.proxy = "http://" + parsed->HostHeader();
    // The port is always spelled out in the proxy URL. This relies on HostHeader leaving out port
    // 80; if it included it, the port would appear twice.
    if (parsed->port == 80) *options.proxy += ":80";
    const std::string& user = settings.Get(key::kGptProxyServerAuthUser);
    const std::string& password = settings.Get(key::kGptProxyServerAuthPassword);
    // Either half is enough to send credentials, with the other left empty. With neither set,
    // proxyAuthorization keeps its default.
    if (!user.empty() || !password.empty())
      options.proxyAuthorization = httpClient::BasicCredentials(user, password);
  } else if (!name.empty() || !port.empty()) {
    // Half a proxy setting is an error, since going on would leave options.proxy unset without
    // anyone being told.
    common::Error error(fmt::format("{} or {} in rserver.conf is not set", key::kGptProxyServerName,
                                    key::kGptProxyServerPort));
    logger::ErrorWithLogf(
        "{}. if you wish to configure proxy settings in the ChatGPT Link, please set both. "
        "{}:[{}] {}:[{}]",
        error.text, key::kGptProxyServerName, name, key::kGptProxyServerPort, port);
    return error;
  }
  return options;
}

webmeeting::Options WebMeetingOptionsFromConfig(const config::Config& settings) {
  webmeeting::Options options;
  // iceservers.conf lies beside the configuration file.
  const std::string& path = settings.Get(key::kConfigPath);
  std::size_t slash = path.find_last_of(common::platform::kPathSeparators);
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  // A file directly under the root has its separator at index 0, which would make the directory an
  // empty string. Thus "/etc/app/rserver.conf" gives "/etc/app", "/rserver.conf" gives "/", and
  // "rserver.conf" gives ".".
  if (slash == 0) directory = path.substr(0, 1);
  // The list is loaded while it is still held only here and is shared afterwards. The result of
  // Load is dropped, so a failed load doesn't stop start-up.
  auto iceServers = std::make_shared<webmeeting::IceServerConfig>();
  (void)iceServers->Load(directory, {settings.Get(webmeeting::kNodeIceHostDomain),
                                     settings.Get(webmeeting::kNodeTurnUser),
                                     settings.Get(webmeeting::kNodeTurnCredential)});
  options.iceServers = std::move(iceServers);
  options.diagnosticAction = settings.Get(webmeeting::kNodeDiagnosticAction);
  options.webhookURL = settings.Get(key::kNodeWebhookURL);
  // The events owed to the webhook are kept beside the logs.
  options.events.journalPath =
      settings.Get(key::kLogDir) + "/" + std::string(webmeeting::WebhookJournal::kFileName);
  if (const std::string& value = settings.Get(webmeeting::kNodeWebhookRetryMax); !value.empty()) {
    constexpr long long kMaxSeconds = 3600;
    // Taken from the options before they are changed, so the log lines below name the default
    // really in force.
    const long long defaultSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(options.events.maxRetry).count();
    // There are three outcomes: text that is no number and numbers outside 1 to 3600 are logged
    // and leave maxRetry alone; the rest replace it. "0" is thus refused and "3600" accepted.
    auto seconds = httpClient::ParseDecimal(value);
    if (!seconds) {
      logger::ErrorWithLogf("{} in rserver.conf is invalid value, {} is used. {}:[{}] detail:[{}]",
                            webmeeting::kNodeWebhookRetryMax, defaultSeconds,
                            webmeeting::kNodeWebhookRetryMax, value, seconds.error().text);
    } else if (*seconds < 1 || *seconds > kMaxSeconds) {
      logger::ErrorWithLogf(
          "{} in rserver.conf is invalid value, {} is used. {} must be set to a value from 1 to "
          "{}. value:[{}]",
          webmeeting::kNodeWebhookRetryMax, defaultSeconds, webmeeting::kNodeWebhookRetryMax,
          kMaxSeconds, *seconds);
    } else {
      options.events.maxRetry = std::chrono::seconds(*seconds);
    }
  }
  return options;
}

gptcollaboration::Options GptCollaborationOptionsFromConfig(const config::Config& settings) {
  gptcollaboration::Options options;
  options.webhookURL = settings.Get(key::kNodeWebhookURL);
  options.azureDomain = settings.Get(key::kGptAzureDomain);
  return options;
}

smartviewer::Options SmartViewerOptionsFromConfig(const config::Config& settings) {
  smartviewer::Options options;
  options.cgiURL = settings.Get(key::kSvwrCGIURL);
  return options;
}

}  // namespace execution
