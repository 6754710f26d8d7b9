// A plain blocking TCP client for tests that watch how the server treats a
// connection that stalls: connect, send some bytes, then read until the
// server closes the connection or the wait runs out.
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

}  // namespace testsupport
