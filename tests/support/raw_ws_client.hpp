// A raw WebSocket client for conformance tests: it upgrades a plain TCP
// connection, then writes exactly the bytes it is given and reads the
// server's frames as they are on the wire (FIN, RSV, opcode, payload),
// with nothing answered or checked on its behalf. Every read takes a time
// limit.
//
//   auto c = testsupport::RawWsClient::Connect(port, "/svwr");
//   ASSERT_TRUE(c.ok()) << c.error().text;
//   (*c)->Send(testsupport::ClientFrame(0x89, "hi"));   // a ping (ws_frames.hpp)
//   auto f = (*c)->ReadFrame();          // f->opcode == 0xA, f->payload == "hi"
//   bool gone = (*c)->WaitDisconnected(); // the server ended the TCP connection
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace testsupport {

struct ServerFrame {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three RSV bits, RSV1 highest
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;
  // A close frame's status code: 1005 when it has no payload, 0 when the
  // payload is too short to hold one.
  int CloseCode() const;
};

class RawWsClient {
 public:
  // Connects to 127.0.0.1:port and upgrades on `path`, offering
  // `protocol` when it is not empty. Fails unless the answer is 101.
  static common::Result<std::unique_ptr<RawWsClient>> Connect(
      unsigned short port, const std::string& path, const std::string& protocol = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawWsClient();
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  // Writes `bytes` as they are; with `chunk` > 0, in writes of that many
  // bytes with `pause` between them (a frame split across TCP segments).
  // What the server sends meanwhile is read and kept for ReadFrame.
  common::Status Send(std::string_view bytes, std::size_t chunk = 0,
                      std::chrono::milliseconds pause = std::chrono::milliseconds(1));

  // The next server frame. Fails with "closed" when the connection ended
  // first, or "timeout".
  common::Result<ServerFrame> ReadFrame(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads (discarding) until the server ends the connection: true when it
  // did within `timeout`.
  bool WaitDisconnected(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  explicit RawWsClient(int fd) : fd_(fd) {}
  // Reads what arrives within the time limit into in_; false on end or timeout.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);
  // Takes in what the socket holds now, without waiting.
  void ReadAvailable();
  bool Wait(short events, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string in_;
  bool ended_ = false;
};

}  // namespace testsupport
