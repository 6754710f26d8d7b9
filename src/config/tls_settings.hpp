// TLS set-up from the settings nodeSSLCert, nodeSSLKey and nodeSSLCa (see
// common/tls.hpp for the modes).
#pragma once

#include "common/tls.hpp"
#include "config/config.hpp"

namespace config {

// From the given settings (the files are read now), or from the store.
common::tls::TlsSetup GetTLSConfig(const Config& settings);
common::tls::TlsSetup GetTLSConfig();

}  // namespace config
