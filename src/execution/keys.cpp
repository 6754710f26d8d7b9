#include "execution/keys.hpp"

#include <array>

#include "config/config.hpp"
#include "webmeeting/settings.hpp"

namespace execution {
namespace {

namespace key = config::key;

constexpr std::array kKeys = {
    // The server: its URL, port, allow-list and TLS.
    KnownKey{key::kRserverURL},
    KnownKey{key::kNodePort},
    KnownKey{key::kPortRange},
    KnownKey{key::kNodeAllowHosts},
    KnownKey{key::kNodeSSLCert},
    KnownKey{key::kNodeSSLCa},
    KnownKey{key::kNodeSSLKey},
    KnownKey{key::kNodeDrainSeconds},
    // Several nodes as one server; the URL may hold a password.
    KnownKey{key::kNodeRedisURL, true},
    // The product's web server and its CGI modules.
    KnownKey{key::kNodeBasicUser},
    KnownKey{key::kNodeBasicPassword, true},
    KnownKey{key::kNodeNTLMUser},
    KnownKey{key::kNodeNTLMPassword, true},
    KnownKey{key::kNodeWebhookURL},
    KnownKey{key::kSvwrCGIURL},
    // The ChatGPT client.
    KnownKey{key::kGptHTTPTimeout},
    KnownKey{key::kGptHTTPMaxConnection},
    KnownKey{key::kGptProxyServerName},
    KnownKey{key::kGptProxyServerPort},
    KnownKey{key::kGptProxyServerAuthUser},
    KnownKey{key::kGptProxyServerAuthPassword, true},
    KnownKey{key::kGptAzureDomain},
    // Logs.
    KnownKey{key::kLogDir},
    KnownKey{key::kLogRotateTime},
    KnownKey{key::kFileRetentionPeriod},
    KnownKey{key::kAllWebSocketLog},
    // Web meeting.
    KnownKey{webmeeting::kNodeIceHostDomain},
    KnownKey{webmeeting::kNodeTurnUser},
    KnownKey{webmeeting::kNodeTurnCredential, true},
    KnownKey{webmeeting::kNodeDiagnosticAction, true},
    KnownKey{webmeeting::kNodeWebhookRetryMax},
    // Start-up's own.
    KnownKey{key::kConfigPath, false, true},
};

}  // namespace

std::span<const KnownKey> KnownKeys() {
  return kKeys;
}

const KnownKey* FindKnownKey(std::string_view name) {
  for (const KnownKey& k : kKeys)
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace execution
