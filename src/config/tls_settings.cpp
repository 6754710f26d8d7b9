#include "config/tls_settings.hpp"

#include "config/config.hpp"

namespace config {

common::tls::TlsSetup GetTLSConfig() {
  return common::tls::GetTLSConfig(Get(key::kNodeSSLCert), Get(key::kNodeSSLKey),
                                   Get(key::kNodeSSLCa));
}

}  // namespace config
