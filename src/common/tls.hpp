// TLS set-up: nodeSSLCert, nodeSSLKey and nodeSSLCa turn into one of three
// modes and, where TLS is on, into one TLS configuration that serves both the
// integrated server's listener and the CGI client.
//
//   "Non-SSL"      certificate or key path empty: no configuration
//   "SSL"          certificate chain and key, no trusted roots of our own
//   "SSL_with_CA"  the same, and the CA file's certificates as trusted roots
//
// The files are read once, when the configuration is built; contexts are
// made from the bytes read then. A broken configuration is an error, never a
// fallback to plain HTTP.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common::tls {

inline constexpr std::string_view kModeNonSSL = "Non-SSL";
inline constexpr std::string_view kModeSSL = "SSL";
inline constexpr std::string_view kModeSSLWithCA = "SSL_with_CA";

// One certificate (the chain of nodeSSLCert with the private key of
// nodeSSLKey) and, in mode "SSL_with_CA", the trusted roots of nodeSSLCa.
// All PEM texts have been checked: the chain parses, the key parses and
// belongs to the first certificate, every CA block parses.
struct TlsConfig {
  std::string certificatePath;
  std::string keyPath;
  std::string caPath;          // empty unless the CA pool is set
  std::string certificatePem;  // the chain, server certificate first
  std::string keyPem;
  std::vector<std::string> caCertificatesPem;  // one PEM block per CA certificate
  bool HasRoots() const { return !caCertificatesPem.empty(); }
};

// What GetTLSConfig yields: the mode is set also when the set-up failed.
struct TlsSetup {
  std::shared_ptr<const TlsConfig> config;  // null in "Non-SSL" and on failure
  std::string mode;
  Status status;
};

// Builds the configuration for the mode of the three paths (nodeSSLCert,
// nodeSSLKey, nodeSSLCa); config::GetTLSConfig reads them from the settings.
TlsSetup GetTLSConfig(const std::string& certificate, const std::string& key,
                      const std::string& ca);

// Loads the CA pool, then the certificate chain and key. Fails with
// "failed to append CA" when the CA file holds no certificate, or with the
// read error / the TLS library's error text (e.g. a key that belongs to
// another certificate).
Result<TlsConfig> combineCertificates(const std::string& certificatePath,
                                      const std::string& keyPath, const std::string& caPath);

// Loads the chain and key only (mode "SSL").
Result<TlsConfig> LoadKeyPair(const std::string& certificatePath, const std::string& keyPath);

// The server's certificate (the chain's first) for a log line: its subject
// and the end of its validity, "CN=rt.example.com, valid until 2026-03-01
// 12:00:00 UTC".
std::string DescribeCertificate(const TlsConfig& config);

// The protocols the listener offers through ALPN, in order of preference.
inline const std::vector<std::string>& DefaultServerAlpn() {
  static const std::vector<std::string> kProtocols{"h2", "http/1.1"};
  return kProtocols;
}

// A context for serving: presents the certificate, requests no client
// certificate, and selects the first protocol of `alpn` that the client
// also offers (none selected when they share none: the handshake goes on
// without ALPN). Library-default protocol versions and ciphers.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerContext(
    const TlsConfig& config, std::vector<std::string> alpn = DefaultServerAlpn());

// The protocol that ALPN selected on a finished handshake ("h2",
// "http/1.1"), or the empty text when none was.
std::string NegotiatedAlpn(const SSL* ssl);

// A context for calling the product's web server. Without a configuration
// (mode "Non-SSL"): the system's trusted roots. With one: the system's roots
// in mode "SSL", the CA pool as the only roots in "SSL_with_CA", and the
// certificate chain offered when the peer asks for a client certificate.
// Peer certificates are always verified.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientContext(const TlsConfig* config);

// Per connection, before the client handshake: sends the host name as SNI
// (not for IP literals) and makes the handshake verify that the peer's
// certificate names `host` (DNS name or IP address).
Status PrepareClientConnection(SSL* ssl, const std::string& host);

// The text of the latest TLS library error on this thread (and clears the
// queue), or `fallback` when the queue is empty.
std::string LastLibraryError(std::string_view fallback);

}  // namespace common::tls
