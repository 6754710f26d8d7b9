// Reads the frames that a client sends (RFC 6455 5.2-5.6, 8.1) out of a
// byte buffer, with no I/O of its own: checks each header, unmasks the
// payload in place, joins fragments into one message and bounds its size.
// The session feeds it what the socket delivered and acts on its events;
// the fuzz target feeds it arbitrary bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace integratedServer::ws {

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

class FrameReader {
 public:
  enum class Kind {
    kNeedMore,  // `needed` bytes must be available from the start of the data
    kNothing,   // a frame was read that completes nothing (a fragment, a binary message)
    kText,      // a whole text message: TakeMessage()
    kPing,      // `payload`: to be answered with a pong
    kPong,
    kClose,  // the peer's close frame; `code` is echoed (0: no code)
    kFail,   // the connection must fail with close code `code`
  };
  struct Event {
    Kind kind = Kind::kNeedMore;
    std::size_t consumed = 0;  // bytes used from the data (all kinds but kNeedMore)
    std::size_t needed = 0;
    std::string_view payload;  // control frames: points into the data
    std::uint16_t code = 0;
  };

  explicit FrameReader(std::size_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}

  // Reads the next frame at the start of data[0, size). The payload is
  // unmasked in place. Binary messages are read and dropped. After kFail or
  // kClose nothing more is to be read.
  Event Next(std::uint8_t* data, std::size_t size);

  // The text message of the last kText event.
  std::string TakeMessage();

 private:
  std::size_t maxMessageSize_;
  std::string message_;
  bool inMessage_ = false;
  std::uint8_t messageOpcode_ = 0;
};

}  // namespace integratedServer::ws
