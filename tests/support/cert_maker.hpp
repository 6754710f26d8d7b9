// Certificates made in memory for tests that need dates, names or chains
// the openssl command can't give (expired, not yet valid, expiring in a few
// days, chains in the wrong order): an EC P-256 key each, signed with
// SHA-256 by the issuer given or by itself.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace support {

struct CertificateFields {
  std::string commonName = "tidewire-test";
  // "DNS:name" or "IP:address" entries of subjectAltName; none: no
  // extension.
  std::vector<std::string> altNames;
  std::time_t notBefore = std::time(nullptr) - 3600;
  std::time_t notAfter = std::time(nullptr) + 90 * 86400;
  bool ca = false;
};

struct MadeCertificate {
  std::string certificatePem;
  std::string keyPem;
};

// Signed by `issuer` (its certificate and key), or by itself without one.
MadeCertificate MakeCertificate(const CertificateFields& fields,
                                const MadeCertificate* issuer = nullptr);

// Writes a text to a file (made or emptied).
void WriteText(const std::string& path, const std::string& text);

}  // namespace support
