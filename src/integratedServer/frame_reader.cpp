#include "integratedServer/frame_reader.hpp"

#include "common/utf8.hpp"
#include "integratedServer/websocket_protocol.hpp"

namespace integratedServer::ws {
namespace {

// A close code that a peer may send (RFC 6455 7.4, and the codes
// registered since): 1000-1003, 1007-1014, 3000-4999.
bool IsValidCloseCode(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

}  // namespace

FrameReader::Event FrameReader::Next(std::uint8_t* data, std::size_t size) {
  Event event;
  FrameHeader h;
  std::size_t headerLength = ParseFrameHeader(data, size, h);
  if (headerLength == 0) {
    event.needed = size + 1;  // a header is at most 14 bytes: one more byte at a time
    return event;
  }
  auto fail = [&](std::uint16_t code) {
    event.kind = Kind::kFail;
    event.code = code;
    return event;
  };

  bool control = (h.opcode & 0x8) != 0;
  bool badOpcode = control ? (h.opcode != kClose && h.opcode != kPing && h.opcode != kPong)
                           : (h.opcode > kBinary || (h.opcode == kContinuation) != inMessage_);
  if (h.rsv != 0 || !h.masked || badOpcode) return fail(kCloseProtocolError);
  // A 64-bit length must have its most significant bit clear (5.2).
  if (h.payloadLength >> 63) return fail(kCloseProtocolError);
  if (control && (!h.fin || h.payloadLength > 125)) return fail(kCloseProtocolError);
  // message_.size() <= maxMessageSize_ always holds, so this can't wrap.
  if (!control && h.payloadLength > maxMessageSize_ - message_.size())
    return fail(kCloseMessageTooBig);

  // Both terms are bounded now: the header by 14, the payload by the limit.
  auto length = static_cast<std::size_t>(h.payloadLength);
  if (length > size - headerLength) {
    event.needed = headerLength + length;
    return event;
  }
  std::uint8_t* payload = data + headerLength;
  ApplyMask(payload, length, h.mask);
  std::string_view bytes(reinterpret_cast<const char*>(payload), length);
  event.consumed = headerLength + length;

  if (control) {
    event.payload = bytes;
    if (h.opcode == kPing) {
      event.kind = Kind::kPing;
    } else if (h.opcode == kPong) {
      event.kind = Kind::kPong;
    } else if (length == 0) {
      event.kind = Kind::kClose;
    } else {
      if (length == 1) return fail(kCloseProtocolError);
      auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
      if (!IsValidCloseCode(code)) return fail(kCloseProtocolError);
      if (!common::IsValidUtf8(bytes.substr(2))) return fail(kCloseInvalidPayload);
      event.kind = Kind::kClose;
      event.code = code;
    }
    return event;
  }

  if (!inMessage_) {
    inMessage_ = true;
    messageOpcode_ = h.opcode;
  }
  message_.append(bytes);
  if (!h.fin) {
    event.kind = Kind::kNothing;
    return event;
  }
  inMessage_ = false;
  if (messageOpcode_ != kText) {  // binary messages are not used: dropped
    message_.clear();
    event.kind = Kind::kNothing;
    return event;
  }
  if (!common::IsValidUtf8(message_)) return fail(kCloseInvalidPayload);
  event.kind = Kind::kText;
  return event;
}

std::string FrameReader::TakeMessage() {
  std::string out = std::move(message_);
  message_ = std::string();
  return out;
}

}  // namespace integratedServer::ws
