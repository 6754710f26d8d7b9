// A small HTTP/2 server over TLS on loopback (nghttp2 and OpenSSL), offering
// only "h2" by ALPN, for stand-ins of services that clients reach with TLS
// and HTTP/2. One thread per connection; the handler is called when a
// request's stream has ended, and its answer goes out after the answer's
// delay, while the connection reads and answers other streams. It records per
// connection which ALPN protocol was chosen and the most streams that were
// open at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct H2Request {
  int connection = 0;  // 1, 2, ... in accept order
  std::int32_t streamId = 0;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const;
};

struct H2Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool reset = false;  // end the stream with RST_STREAM instead of an answer
  // Answer this long after the request ended; the connection goes on
  // serving its other streams meanwhile.
  std::chrono::milliseconds delay{0};
};

class H2TlsServer {
 public:
  using Handler = std::function<H2Response(const H2Request&)>;
  // certFile and keyFile: PEM chain and key of the server's certificate.
  H2TlsServer(const std::string& certFile, const std::string& keyFile, Handler handler);
  ~H2TlsServer();
  H2TlsServer(const H2TlsServer&) = delete;
  H2TlsServer& operator=(const H2TlsServer&) = delete;

  unsigned short Port() const;
  int Connections() const;
  std::vector<std::string> AlpnProtocols() const;  // per connection, in accept order
  int PeakOpenStreams() const;                     // on any one connection

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
