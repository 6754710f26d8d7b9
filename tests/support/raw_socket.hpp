// Plain blocking TCP for tests: a client that watches how the server treats
// a connection that stalls (connect, send some bytes, then read until the
// server closes the connection or the wait runs out), a probe of whether a
// server answers HTTP, and a free port.
#pragma once

#include <chrono>
#include <string>

namespace testsupport {

struct RawOutcome {
  bool connected = false;
  bool closedByServer = false;  // end of stream or reset, as opposed to the wait running out
  std::string received;
};

// Connects to 127.0.0.1:port, sends `bytes` (when not empty) and reads until
// the server closes the connection, or nothing has come for `wait`.
RawOutcome SendAndWatch(unsigned short port, const std::string& bytes,
                        std::chrono::milliseconds wait = std::chrono::seconds(20));

// Sends one HTTP/1.1 request to 127.0.0.1:port and returns the answer's
// status line ("" while nothing accepts the connection, or when no answer
// comes within `wait`).
std::string StatusLine(int port, std::chrono::seconds wait = std::chrono::seconds(30));

// A loopback port nothing listens on now.
int FreePort();

}  // namespace testsupport
