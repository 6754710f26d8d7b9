// A loopback TCP endpoint that accepts and never answers: it keeps what
// each connection sends and notes when the other side closes. Stands in for
// a product web server or a ChatGPT endpoint that hangs.
//
//   support::SilentServer silent;
//   ... silent.Url("/scripts/vcor/vcgptlink.exe") ...
//   testsupport::WaitFor([&] { return silent.ClosedByPeer() == 1; });
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace support {

class SilentServer {
 public:
  SilentServer();  // listens on 127.0.0.1, an ephemeral port
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  unsigned short Port() const;
  // "http://127.0.0.1:<port><path>"
  std::string Url(const std::string& path) const;

  // Connections accepted so far.
  int Accepted() const;
  // Connections that the other side closed (hung up by HangUp: not counted).
  int ClosedByPeer() const;
  // What each connection sent, in accept order.
  std::vector<std::string> Received() const;
  // Request heads received over all connections (each ends in an empty line).
  std::size_t RequestHeads() const;

  // Closes every connection still open, without an answer: the other side
  // reads the end of the stream.
  void HangUp();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
