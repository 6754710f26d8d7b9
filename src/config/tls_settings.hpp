// TLS set-up from the settings nodeSSLCert, nodeSSLKey and nodeSSLCa (see
// common/tls.hpp for the modes).
#pragma once

#include "common/tls.hpp"

namespace config {

common::tls::TlsSetup GetTLSConfig();

}  // namespace config
