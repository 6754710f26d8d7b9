// The options of the integrated server, its features and its outbound
// clients, built from the settings once at start-up. Only start-up reads
// the configuration store: the server, the features and the clients take
// the plain values built here, so that servers with different settings can
// live in one process.
//
// Each builder reads a given Config (start-up passes config::Store()) and
// logs what reading those settings logs; a setting whose failure ends
// serving later is kept in the options as that failure. Start-up calls them
// in the order of their log lines: the web meeting's (the ICE server list),
// the server's (the allow-list), the ChatGPT client's.
#pragma once

#include <chrono>
#include <string>

#include "common/tls.hpp"
#include "config/config.hpp"
#include "gptcollaboration/feature.hpp"
#include "httpClient/gpt_client.hpp"
#include "httpClient/http_client.hpp"
#include "integratedServer/integrated_server.hpp"
#include "smartviewer/feature.hpp"
#include "webmeeting/feature.hpp"

namespace execution {

// The integrated server's options: the allow-list from nodeAllowHosts (a
// piece that is no IP address is logged to "info" now), the ports from
// nodePort and PortRange (wrong values are kept as Run's failure)
// and the TLS set-up from nodeSSLCert, nodeSSLKey and nodeSSLCa (the files
// are read now; a failure is kept as Run's failure, ahead of the ports').
// The other members keep their defaults.
integratedServer::IntegratedServerOptions ServerOptionsFromConfig(const config::Config& settings);

// The drain window of a stop (integratedServer::DrainSettings::window)
// from nodeDrainSeconds: whole seconds from 0 (every WebSocket session is
// closed at once) to 3600; without the key, 10. Another value is logged to
// "error" ("nodeDrainSeconds in rserver.conf is invalid value. ...") and
// returned as the failure, which ends serving before it starts.
common::Result<std::chrono::seconds> DrainWindowFromConfig(const config::Config& settings);

// The drain window without the key, and the largest one taken.
inline constexpr std::chrono::seconds kDefaultDrainWindow{10};
inline constexpr std::chrono::seconds kMaxDrainWindow{3600};

// Where each port tried is written back into the configuration file: as
// rserverURL with the port, when both PortRange and rserverURL are set.
struct PortWriteBack {
  bool enabled = false;
  std::string configPath;
  std::string rserverURL;  // as loaded; every port's URL is formed from it
};
PortWriteBack PortWriteBackFromConfig(const config::Config& settings);

// The CGI client's credentials from nodeNTLMUser, nodeNTLMPassword,
// nodeBasicUser and nodeBasicPassword, with the TLS set-up of the server's
// mode (the server's options.tls: the files are read once for both).
httpClient::CgiOptions CgiOptionsFromConfig(const config::Config& settings,
                                            common::tls::TlsSetup tls);

// Validates the ChatGPT settings (gptHTTPMaxConnection, gptHTTPTimeout,
// gptProxyServerName, gptProxyServerPort, gptProxyServerAuthUser,
// gptProxyServerAuthPassword), logging each failure to "error" first, and
// turns them into the ChatGPT client's options.
common::Result<httpClient::GptOptions> GptOptionsFromConfig(const config::Config& settings);

// The web meeting's options: the ICE server list (the built-in entry from
// nodeIceHostDomain, nodeTurnUser and nodeTurnCredential, then
// iceservers.conf beside the configuration file read over it, and the list
// logged now), nodeDiagnosticAction and nodeWebhookURL; the webhook events'
// journal in LogDir and their longest wait between attempts from
// nodeWebhookRetryMax (a wrong value is logged to "error" and the default
// kept). The transport and the executor are left to the caller (the CGI
// client's, the server's).
webmeeting::Options WebMeetingOptionsFromConfig(const config::Config& settings);

// GPT collaboration's options: nodeWebhookURL and gptAzureDomain. The
// transports are left to the caller.
gptcollaboration::Options GptCollaborationOptionsFromConfig(const config::Config& settings);

// The smart viewer's options: svwrCGIURL. The transport is left to the
// caller.
smartviewer::Options SmartViewerOptionsFromConfig(const config::Config& settings);

}  // namespace execution
