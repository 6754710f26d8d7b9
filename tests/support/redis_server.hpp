// A real redis-server (Debian's) on a loopback port of its own, for the
// cluster's tests: no persistence, its files in a temporary directory.
// It can be killed and started again on the same port, empty.
#pragma once

#include <memory>
#include <string>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace support {

class RedisServer {
 public:
  // Starts it with `extraArgs` (for example "--requirepass x"); throws when
  // it does not answer within 10 s.
  explicit RedisServer(std::vector<std::string> extraArgs = {});
  ~RedisServer();

  unsigned short Port() const { return port_; }
  std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

  // SIGKILL; then Start brings up an empty server on the same port.
  void Kill();
  void Start();
  // SIGSTOP and SIGCONT: a server that holds its connections and answers
  // nothing, then again.
  void Pause() { process_->Signal(SIGSTOP); }
  void Resume() { process_->Signal(SIGCONT); }
  bool Running() const { return process_ != nullptr; }

  // One command through a short-lived connection of redis-cli's protocol:
  // the reply in RESP, for checks ("+PONG\r\n", ":3\r\n", ...).
  std::string Call(const std::vector<std::string>& args) const;

 private:
  TempDir dir_{"redis"};
  unsigned short port_ = 0;
  std::vector<std::string> extraArgs_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace support
