#include "execution/settings.hpp"

#include "config/tls_settings.hpp"
#include "integratedServer/allow_list.hpp"
#include "integratedServer/ports.hpp"

namespace execution {

namespace key = config::key;

// nodeAllowHosts' default names the host that the allow-list takes for the
// loopback addresses.
static_assert(config::kLoopbackHostName == integratedServer::kLoopbackHostName);

integratedServer::IntegratedServerOptions ServerOptionsFromConfig(const config::Config& settings) {
  integratedServer::IntegratedServerOptions options;
  options.allowList = integratedServer::GetArrayOfAllowHttpIPs(settings.Get(key::kNodeAllowHosts));
  options.ports =
      integratedServer::GetPortRange(settings.Get(key::kNodePort), settings.Get(key::kPortRange));
  options.tls = config::GetTLSConfig(settings);
  return options;
}

PortWriteBack PortWriteBackFromConfig(const config::Config& settings) {
  const std::string& rserverURL = settings.Get(key::kRserverURL);
  return {!settings.Get(key::kPortRange).empty() && !rserverURL.empty(),
          settings.Get(key::kConfigPath), rserverURL};
}

}  // namespace execution
