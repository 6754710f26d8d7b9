// A loopback HTTP/1.1 endpoint (plain or TLS) that answers every request
// after a delay, optionally trickling its body over a while, and records
// what it received. Stands in for the ChatGPT endpoint and the product's
// CGI modules.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct SlowServerOptions {
  std::chrono::milliseconds delay{0};    // before the answer's head
  std::chrono::milliseconds trickle{0};  // spread of the body after the head
  int trickleChunks = 10;
  int status = 200;
  std::string body = "{\"ok\":true}";
  std::string contentType = "application/json";
  // TLS: certificate chain and key files; empty for plain HTTP.
  std::string certificateFile;
  std::string keyFile;
  // When set, the TLS handshake requires a client certificate issued by
  // this CA file.
  std::string clientCaFile;
  int threads = 1;
};

struct SlowRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string clientCertificateSubject;  // TLS with client certificates
  std::string Header(std::string_view name) const;
};

class SlowServer {
 public:
  explicit SlowServer(SlowServerOptions options);
  ~SlowServer();

  unsigned short Port() const { return port_; }
  std::string Url(std::string_view path = "/") const;

  std::vector<SlowRequest> Requests() const;
  size_t RequestCount() const;
  int MaxConcurrentConnections() const { return maxConnections_; }
  int Connections() const { return connections_; }

 private:
  struct Impl;
  SlowServerOptions options_;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> maxConnections_{0};
  mutable std::mutex mu_;
  std::vector<SlowRequest> requests_;
};

// Test certificates made with the openssl command in a fresh temporary
// directory: a CA, a server certificate for 127.0.0.1 and localhost, a
// client certificate, a second CA and a key that belongs to none of them.
struct TestCertificates {
  std::string dir;
  std::string caFile, caKeyFile;
  std::string serverCertFile, serverKeyFile;  // issued by the CA
  std::string clientCertFile, clientKeyFile;  // issued by the CA, CN "tidewire-client"
  std::string otherCaFile;                    // an unrelated CA
  std::string otherKeyFile;                   // a key of no certificate here
  std::string emptyFile;                      // no PEM block at all
};
// Made once per process; the directory is removed at exit.
const TestCertificates& Certificates();

}  // namespace support
