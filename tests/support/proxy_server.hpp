// A loopback HTTP proxy: CONNECT tunnels for HTTPS and absolute-form
// forwarding for plain HTTP. It records the head of every request it
// receives and how many tunnels were open at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace support {

struct ProxyRequest {
  std::string method;  // "CONNECT", "GET", ...
  std::string target;  // "127.0.0.1:443" or "http://127.0.0.1:80/path"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class ProxyServer {
 public:
  ProxyServer();
  ~ProxyServer();

  unsigned short Port() const;
  std::vector<ProxyRequest> Requests() const;
  int MaxConcurrentTunnels() const { return maxTunnels_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<int> tunnels_{0};
  std::atomic<int> maxTunnels_{0};
  friend struct Impl;
};

}  // namespace support
