/*
 * Passes the certificate, key and CA settings, in that order, to common::tls; the overload without
 * arguments takes them from the process's store.
 */
#include "config/tls_settings.hpp"

#include "config/config.hpp"

namespace config {

common::tls::TlsSetup GetTLSConfig(const Config& settings) {
  return common::tls::GetTLSConfig(settings.Get(key::kNodeSSLCert), settings.Get(key::kNodeSSLKey),
                                   settings.Get(key::kNodeSSLCa));
}

common::tls::TlsSetup GetTLSConfig() {
  return GetTLSConfig(Store());
}

}  // namespace config
