// The WebSocket frame reader on arbitrary client bytes. The first byte
// seeds the sizes of the chunks in which the rest arrives, as reads of a
// socket would deliver it, and when the handler takes the queued messages;
// the session's input (bytes kept between reads, reading paused while the
// message queue is full) must give the same control frames and messages as
// the reader given the whole input at once, and each event must keep the
// reader's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "integratedServer/frame_reader.hpp"
#include "integratedServer/ws_reader.hpp"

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

// The control frames and the text messages, apart (the session acts on the
// first as they are parsed and queues the others), without the frames that
// complete nothing.
struct Seen {
  std::vector<std::string> control, messages;
  bool operator==(const Seen&) const = default;
};

Seen Split(const std::vector<std::string>& events) {
  Seen seen;
  const std::string text = std::to_string(static_cast<int>(FrameReader::Kind::kText)) + ":";
  const std::string nothing = std::to_string(static_cast<int>(FrameReader::Kind::kNothing));
  for (const auto& e : events)
    if (e != nothing) (e.starts_with(text) ? seen.messages : seen.control).push_back(e);
  return seen;
}

// Reads `input` through the session's input, in chunks of the sizes
// `next` gives; the handler takes a message when `take` says so, and
// always once the queue is full.
template <class Next, class Take>
Seen ReadThroughInput(const std::string& input, Next next, Take take) {
  using integratedServer::ws::FrameInput;
  Seen seen;
  FrameInput in(kLimit, 2);
  auto onControl = [&](const FrameInput::Event& e) {
    std::string event = std::to_string(static_cast<int>(e.kind));
    if (e.kind == FrameReader::Kind::kFail) {
      event += ":" + std::to_string(e.code);
    } else {
      Check(e.payload.size() <= 125);
      event += ":" + std::string(e.payload) + ":" + std::to_string(e.code);
    }
    seen.control.push_back(std::move(event));
  };
  auto handle = [&] {
    std::string message = in.TakeMessage();
    Check(message.size() <= kLimit);
    seen.messages.push_back(std::to_string(static_cast<int>(FrameReader::Kind::kText)) + ":" +
                            message);
  };
  std::size_t delivered = 0;
  std::string chunk;
  while (delivered < input.size() && !in.Ended()) {
    while (in.HasMessage() && (in.Paused() || take())) handle();
    in.Resume(onControl);
    if (in.Paused()) continue;
    std::size_t n = std::min(next(), input.size() - delivered);
    chunk.assign(input, delivered, n);  // parsed (and unmasked) where it is
    delivered += n;
    in.Take(reinterpret_cast<std::uint8_t*>(chunk.data()), n, onControl);
    in.Resume(onControl);  // as the session does after every read
  }
  // The rest: the handler takes everything, which lets the kept bytes in.
  while (in.HasMessage()) {
    handle();
    in.Resume(onControl);
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t state = data[0] * 2654435761u + 1;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  auto random = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  auto whole = Read(input, [&] { return input.size(); });
  auto chunked = Read(input, [&] { return static_cast<std::size_t>(1 + random() % 32); });
  Check(whole == chunked);
  Seen throughInput = ReadThroughInput(
      input, [&] { return static_cast<std::size_t>(1 + random() % 32); },
      [&] { return random() % 3 == 0; });
  Check(Split(whole) == throughInput);
  return 0;
}
