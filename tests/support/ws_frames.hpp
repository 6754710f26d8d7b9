// Client frames built byte by byte, for tests that send what a broken or
// hostile client sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

// One client frame: `first` is the first byte (FIN, RSV, opcode). The
// length is written in its shortest form unless `lengthForm` forces 126
// (16-bit) or 127 (64-bit); `declared` replaces the declared length.
inline std::string ClientFrame(std::uint8_t first, std::string payload, int lengthForm = 0,
                               std::optional<std::uint64_t> declared = std::nullopt,
                               bool masked = true) {
  static constexpr std::uint8_t kMask[4] = {0x11, 0x22, 0x33, 0x44};
  std::uint64_t length = declared.value_or(payload.size());
  std::string out(1, static_cast<char>(first));
  std::uint8_t maskBit = masked ? 0x80 : 0;
  if (lengthForm == 0 && length < 126) {
    out += static_cast<char>(maskBit | length);
  } else if (lengthForm == 126 || (lengthForm == 0 && length <= 0xFFFF)) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  if (masked) {
    out.append(reinterpret_cast<const char*>(kMask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(kMask[i & 3]);
  }
  return out + payload;
}

}  // namespace testsupport
