/*
 * Turns an HTTP upgrade request into a WebSocket connection and packs and unpacks the frames that
 * follow. CheckHandshake decides first; a refused request is answered by HandshakeRefusal, an
 * accepted one by UpgradeResponse, which derives its proof from the client's key through
 * AcceptKey. The frame functions work on the caller's buffers and keep no state between calls, so
 * a caller gathers incomplete headers itself and tracks its position in a masked payload.
 */
#include "integratedServer/websocket_protocol.hpp"

#include <openssl/sha.h>

#include <cstring>

#include "common/text.hpp"

namespace integratedServer::ws {
namespace {

// True when some field `name` holds `token` in its comma-separated list.
bool TokenListContains(const common::http::Headers& headers, std::string_view name,
                       std::string_view token) {
  for (std::string_view value : headers.All(name)) {
    while (true) {
      std::size_t comma = value.find(',');
      // Without a comma left, substr(0, npos) takes the whole remainder, so the last or only item
      // is compared before the loop ends.
      if (common::EqualsIgnoreCase(common::Trim(value.substr(0, comma), common::kBlankChars),
                                   token))
        return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

std::optional<int> CheckHandshake(const common::http::Request& request) {
  if (!TokenListContains(request.headers, "Connection", "upgrade")) return 400;
  if (!TokenListContains(request.headers, "Upgrade", "websocket")) return 400;
  if (!TokenListContains(request.headers, "Sec-Websocket-Version", "13")) return 400;
  if (common::Trim(request.headers.Get("Sec-Websocket-Key"), common::kBlankChars).empty())
    return 400;
  return std::nullopt;
}

common::http::Response HandshakeRefusal(int status) {
  common::http::Response response =
      common::http::TextResponse(status, std::string(common::http::StatusText(status)) + "\n");
  response.headers.Add("Sec-Websocket-Version", "13");
  response.headers.Add("X-Content-Type-Options", "nosniff");
  return response;
}

// Hashes the key text as received, without decoding it, so the caller trims it first: a stray
// blank would change the digest.
std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return common::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH));
}

std::string UpgradeResponse(const common::http::Request& request, std::string_view subprotocol) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out += AcceptKey(common::Trim(request.headers.Get("Sec-Websocket-Key"), common::kBlankChars));
  out += "\r\n";
  if (!subprotocol.empty()) {
    out += "Sec-WebSocket-Protocol: ";
    out += subprotocol;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Uses the shortest length form, big-endian: 125 fits in the second byte, 300 becomes 126, 0x01,
// 0x2C, and 65536 takes the ten-byte form.
std::size_t EncodeFrameHeader(std::uint8_t opcode, std::size_t length, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  std::uint64_t l = length;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(l >> (8 * (7 - i)));
  return 10;
}

// High byte first: 1001 (0x03E9) gives the bytes 03 E9.
std::string ClosePayload(std::uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// On a return of 0 some fields of `h` may already be overwritten, so it is usable only after a
// nonzero result. The payload length is passed on unchecked; limiting it is up to the caller.
std::size_t ParseFrameHeader(const std::uint8_t* data, std::size_t size, FrameHeader& h) {
  if (size < 2) return 0;
  h.fin = (data[0] & 0x80) != 0;
  h.rsv = static_cast<std::uint8_t>((data[0] >> 4) & 0x7);
  h.opcode = data[0] & 0x0F;
  h.masked = (data[1] & 0x80) != 0;
  std::uint8_t len7 = data[1] & 0x7F;
  std::size_t n = 2;
  if (len7 == 126) {
    if (size < 4) return 0;
    h.payloadLength = (std::uint64_t(data[2]) << 8) | data[3];
    n = 4;
  } else if (len7 == 127) {
    if (size < 10) return 0;
    h.payloadLength = 0;
    for (int i = 0; i < 8; ++i) h.payloadLength = (h.payloadLength << 8) | data[2 + i];
    n = 10;
  } else {
    h.payloadLength = len7;
  }
  if (h.masked) {
    // The key follows the extended length: a masked frame with the 16-bit form needs 4 + 4 = 8
    // bytes.
    if (size < n + 4) return 0;
    std::memcpy(h.mask, data + n, 4);
    n += 4;
  }
  h.headerLength = n;
  return n;
}

void ApplyMask(std::uint8_t* data, std::size_t size, const std::uint8_t mask[4],
               std::size_t offset) {
  // Eight bytes at a time: the mask rotated to this offset, repeated twice.
  std::uint8_t rotated[8];
  // With offset 5 this starts at mask[1], so a payload can be unmasked in pieces.
  for (std::size_t k = 0; k < 8; ++k) rotated[k] = mask[(offset + k) & 3];
  std::uint64_t word;
  std::memcpy(&word, rotated, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    // memcpy allows data of any alignment; both words are loaded alike, so the XOR is right in
    // either byte order.
    std::memcpy(&chunk, data + i, 8);
    chunk ^= word;
    std::memcpy(data + i, &chunk, 8);
  }
  // Here i starts at a multiple of 8, so the rotated mask continues in step.
  for (; i < size; ++i) data[i] ^= rotated[i & 7];
}

}  // namespace integratedServer::ws
