// The WebSocket frame reader on arbitrary client bytes. The first byte
// seeds the sizes of the chunks in which the rest arrives, as reads of a
// socket would deliver it; the events must be the same as when the whole
// input is read at once, and each event must keep the reader's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "integratedServer/frame_reader.hpp"

namespace {

using integratedServer::ws::FrameReader;

// A small limit, so that oversized messages are within reach of short inputs.
constexpr std::size_t kLimit = 1024;
constexpr std::size_t kMaxHeader = 14;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads `input`, delivered in chunks of the sizes `next` gives; returns the
// events as text.
template <class NextChunk>
std::vector<std::string> Read(const std::string& input, NextChunk next) {
  std::vector<std::string> events;
  FrameReader reader(kLimit);
  std::string buffer;  // bytes delivered and not yet consumed
  std::size_t delivered = 0;
  for (;;) {
    FrameReader::Event e =
        reader.Next(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
    if (e.kind == FrameReader::Kind::kNeedMore) {
      Check(e.consumed == 0);
      Check(e.needed > buffer.size());
      Check(e.needed <= kLimit + kMaxHeader);
      if (delivered == input.size()) break;
      std::size_t n = std::min(next(), input.size() - delivered);
      buffer.append(input, delivered, n);
      delivered += n;
      continue;
    }
    // A failure consumes nothing: nothing more is read.
    if (e.kind != FrameReader::Kind::kFail) Check(e.consumed > 0 && e.consumed <= buffer.size());
    std::string event = std::to_string(static_cast<int>(e.kind));
    switch (e.kind) {
      case FrameReader::Kind::kText: {
        std::string message = reader.TakeMessage();
        Check(message.size() <= kLimit);
        Check(common::IsValidUtf8(message));
        event += ":" + message;
        break;
      }
      case FrameReader::Kind::kPing:
      case FrameReader::Kind::kPong:
      case FrameReader::Kind::kClose:
        Check(e.payload.size() <= 125);
        Check(e.payload.data() >= buffer.data() &&
              e.payload.data() + e.payload.size() <= buffer.data() + e.consumed);
        event += ":" + std::string(e.payload) + ":" + std::to_string(e.code);
        break;
      case FrameReader::Kind::kFail:
        event += ":" + std::to_string(e.code);
        break;
      default:
        break;
    }
    events.push_back(std::move(event));
    if (e.kind == FrameReader::Kind::kFail || e.kind == FrameReader::Kind::kClose) break;
    buffer.erase(0, e.consumed);
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t state = data[0] * 2654435761u + 1;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  auto whole = Read(input, [&] { return input.size(); });
  auto chunked = Read(input, [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<std::size_t>(1 + state % 32);
  });
  Check(whole == chunked);
  return 0;
}
