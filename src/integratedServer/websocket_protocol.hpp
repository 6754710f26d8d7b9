// Server-side WebSocket protocol pieces (RFC 6455): the handshake check and
// answer, and frame headers. Server frames are never masked; client frames
// always are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_message.hpp"

namespace integratedServer::ws {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// The status of a refused handshake (400), or nullopt for a valid one: the
// "Connection" header lists "upgrade", "Upgrade" lists "websocket",
// "Sec-Websocket-Version" lists "13" and "Sec-Websocket-Key" is not blank.
std::optional<int> CheckHandshake(const common::http::Request& request);

// The answer to a refused handshake: the reason text as body and
// "Sec-Websocket-Version: 13".
common::http::Response HandshakeRefusal(int status);

// The Sec-WebSocket-Accept value for a key.
std::string AcceptKey(std::string_view key);

// The full "101 Switching Protocols" answer, with "Sec-WebSocket-Protocol"
// when `subprotocol` is not empty.
std::string UpgradeResponse(const common::http::Request& request, std::string_view subprotocol);

// Writes the header of an unmasked, final frame into `out` (at least 10
// bytes); returns its length.
std::size_t EncodeFrameHeader(std::uint8_t opcode, std::size_t payloadLength, std::uint8_t* out);

// The payload of a close frame with a status code.
std::string ClosePayload(std::uint16_t code);

struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t payloadLength = 0;
  std::uint8_t mask[4] = {0, 0, 0, 0};
  std::size_t headerLength = 0;
};

// Parses a frame header from the start of `data`: the header's length, or
// 0 when more bytes are needed.
std::size_t ParseFrameHeader(const std::uint8_t* data, std::size_t size, FrameHeader& header);

// Unmasks (or masks) `size` bytes in place; `offset` is the position of
// data[0] within the payload.
void ApplyMask(std::uint8_t* data, std::size_t size, const std::uint8_t mask[4],
               std::size_t offset = 0);

}  // namespace integratedServer::ws
