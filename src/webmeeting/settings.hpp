// The web meeting's own keys of rserver.conf.
#pragma once

#include <string_view>

namespace webmeeting {

// The domain of the built-in STUN/TURN host "ice001.<domain>". With no
// domain the built-in list is empty (browsers then use only the servers of
// iceservers.conf, or none).
inline constexpr std::string_view kNodeIceHostDomain = "nodeIceHostDomain";
// User name and credential of the built-in TURN entry. The credential never
// reaches a log.
inline constexpr std::string_view kNodeTurnUser = "nodeTurnUser";
inline constexpr std::string_view kNodeTurnCredential = "nodeTurnCredential";
// The action name that writes the registry dump to the debug log (a secret
// known to operators). With no value, no action does.
inline constexpr std::string_view kNodeDiagnosticAction = "nodeDiagnosticAction";
// The longest wait, in seconds, between two attempts to send one
// "connection.destroyed" event to the webhook (1 to 3600; default 30).
inline constexpr std::string_view kNodeWebhookRetryMax = "nodeWebhookRetryMax";

}  // namespace webmeeting
