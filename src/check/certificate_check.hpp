// What `tidewire check` says about the server's certificate (nodeSSLCert,
// nodeSSLKey) and the CA file (nodeSSLCa), once they have loaded.
#pragma once

#include <ctime>
#include <string>

#include "common/check_report.hpp"
#include "common/tls.hpp"

namespace check {

using common::check::Finding;
using common::check::Level;
using common::check::Report;

// A certificate expiring sooner than this is a warning.
inline constexpr int kExpiryWarningDays = 30;

struct CertificateCheckOptions {
  std::time_t now = 0;
  // The host that browsers reach the server by (rserverURL's); empty: not
  // checked.
  std::string host;
};

// The server's certificate: its names and issuer, its validity (expired or
// not yet valid: FAIL; expiring within kExpiryWarningDays: warning), the
// order of the chain (each certificate issued by the next: FAIL
// otherwise), whether the chain leads to a root the system trusts (the
// store OpenSSL finds by default, SSL_CERT_FILE and SSL_CERT_DIR
// included; a warning otherwise, since browsers may trust a private root),
// and whether it names `host` (a warning otherwise).
void CheckServerCertificate(const common::tls::TlsConfig& config,
                            const CertificateCheckOptions& options, Report& report);

// The CA certificates of nodeSSLCa: how many, and any that has expired or
// expires soon (warnings: they only affect calls to the product's web
// server, which then fail with the TLS library's reason).
void CheckCaCertificates(const common::tls::TlsConfig& config, std::time_t now, Report& report);

}  // namespace check
