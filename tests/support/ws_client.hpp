// A small blocking HTTP and WebSocket client for tests (Beast over
// loopback). Every call takes a time limit and fails, rather than hangs,
// when it passes.
//
//   auto r = testsupport::HttpRequest(port, "POST", "/api", {{"X-A", "1"}}, "body");
//   ASSERT_TRUE(r.ok()) << r.error().text;   r->status, r->Header("Location"), r->body
//
//   auto ws = testsupport::WsClient::Connect(port, "/signaling", "echo-protocol");
//   ASSERT_TRUE(ws.ok()) << ws.error().text;
//   (*ws)->handshake().Header("Sec-WebSocket-Protocol")     // the 101 answer
//   (*ws)->SendText("hello");
//   auto text = (*ws)->ReceiveText();                       // next text message
//   auto closed = (*ws)->WaitClosed();                      // the close code (1009, ...)
//
// The client answers pings only while some call runs (a read stays pending
// between calls); `pings()` counts the pings seen. A receive that times out
// leaves its read pending for the next receive. One thread per WsClient.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace testsupport {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  Fields headers;
  std::string body;
  // The first value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// One request on a new connection to 127.0.0.1:port. "Content-Length" is
// sent when the body is not empty (or when `headers` give it).
common::Result<HttpResponse> HttpRequest(unsigned short port, std::string method,
                                         std::string target, Fields headers = {},
                                         std::string body = {},
                                         std::chrono::milliseconds timeout = 10s);

// Sends `bytes` as they are and reads one HTTP response.
common::Result<HttpResponse> RawHttp(unsigned short port, std::string bytes,
                                     std::chrono::milliseconds timeout = 10s);

class WsClient {
 public:
  // Opens a WebSocket on 127.0.0.1:port. `protocols` is the value of the
  // offered "Sec-WebSocket-Protocol" (none when empty). A refused upgrade
  // fails with "upgrade refused: <status>".
  static common::Result<std::unique_ptr<WsClient>> Connect(unsigned short port, std::string path,
                                                           std::string protocols = {},
                                                           Fields headers = {},
                                                           std::chrono::milliseconds timeout = 10s);
  ~WsClient();

  const HttpResponse& handshake() const { return handshake_; }

  common::Status SendText(std::string_view text, std::chrono::milliseconds timeout = 10s);
  common::Status SendBinary(std::string_view data, std::chrono::milliseconds timeout = 10s);
  common::Status SendPing(std::string_view payload = {}, std::chrono::milliseconds timeout = 10s);
  // Writes `bytes` to the socket as they are (frames built by the caller).
  common::Status SendRaw(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  // Sends a close frame (code 1000) and waits for the answer.
  common::Status Close(std::chrono::milliseconds timeout = 10s);

  // The next text message (binary messages are skipped). Fails with
  // "closed <code>" when the server closes, or "timeout".
  common::Result<std::string> ReceiveText(std::chrono::milliseconds timeout = 10s);
  // Reads until the connection ends; the close code the server sent (1005
  // for a close frame without code, 0 when the connection ended without a
  // close frame).
  common::Result<int> WaitClosed(std::chrono::milliseconds timeout = 10s);

  int Pings() const;

 private:
  struct Impl;
  common::Status ReadOne(std::chrono::milliseconds timeout);
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  HttpResponse handshake_;
};

}  // namespace testsupport
