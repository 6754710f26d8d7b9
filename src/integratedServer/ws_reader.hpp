// The incoming side of a WebSocket session: bytes in, frames parsed, text
// messages queued for the handler. Strand only.
//
// Bytes are parsed where they were read (a plain session's are in the
// thread's buffer); only an incomplete frame's bytes, or bytes read while
// the message queue is full, are kept. Control frames go to the caller's
// `onControl` as they are parsed; a close frame or a protocol failure ends
// the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "integratedServer/frame_reader.hpp"

namespace integratedServer::ws {

class FrameInput {
 public:
  using Event = FrameReader::Event;
  using Kind = FrameReader::Kind;

  FrameInput(std::size_t maxMessageSize, std::size_t queueLimit)
      : reader_(maxMessageSize), queueLimit_(queueLimit) {}

  // Takes `size` new bytes: parses them where they are when no earlier
  // bytes wait, and keeps what is not parsed.
  template <class OnControl>
  void Take(std::uint8_t* data, std::size_t size, OnControl&& onControl) {
    if (!kept_.empty() || Paused()) {
      kept_.append(reinterpret_cast<const char*>(data), size);
      return;  // Resume parses them
    }
    std::size_t used = Parse(data, size, onControl);
    if (!ended_ && used < size)
      kept_.assign(reinterpret_cast<const char*>(data + used), size - used);
  }

  // Parses kept bytes once there is room for their messages and enough of
  // them for the next frame.
  template <class OnControl>
  void Resume(OnControl&& onControl) {
    if (ended_ || Paused() || kept_.empty() || kept_.size() < needed_) return;
    std::size_t used =
        Parse(reinterpret_cast<std::uint8_t*>(kept_.data()), kept_.size(), onControl);
    kept_.erase(0, used);
    if (kept_.empty()) std::string().swap(kept_);
  }

  // No more input: the socket ended, or the session failed.
  void End() {
    ended_ = true;
    std::string().swap(kept_);
  }
  bool Ended() const { return ended_; }

  // The message queue is full: nothing more is parsed (or read) until the
  // handler takes one.
  bool Paused() const { return messages_.size() >= queueLimit_; }
  bool HasMessage() const { return !messages_.empty(); }
  std::string TakeMessage() {
    std::string message = std::move(messages_.front());
    messages_.erase(messages_.begin());
    if (messages_.empty()) std::vector<std::string>().swap(messages_);
    return message;
  }
  // After a handler's fault: what waits is never handled.
  void DropMessages() { messages_.clear(); }

 private:
  // Reads frames from data[0, size) until one is incomplete, the queue is
  // full or the input ends. Returns the bytes used.
  template <class OnControl>
  std::size_t Parse(std::uint8_t* data, std::size_t size, OnControl& onControl) {
    std::size_t used = 0;
    while (!ended_) {
      Event event = reader_.Next(data + used, size - used);
      used += event.consumed;
      switch (event.kind) {
        case Kind::kNeedMore:
          needed_ = event.needed;
          return used;
        case Kind::kNothing:
          continue;
        case Kind::kFail:
        case Kind::kClose:
          onControl(event);
          End();
          return used;
        case Kind::kPing:
        case Kind::kPong:
          onControl(event);
          continue;
        case Kind::kText:
          break;
      }
      needed_ = 0;
      messages_.push_back(reader_.TakeMessage());
      if (Paused()) return used;
    }
    return used;
  }

  FrameReader reader_;
  std::size_t queueLimit_;
  std::string kept_;        // bytes read but not parsed
  std::size_t needed_ = 0;  // the bytes the incomplete frame needs at least
  std::vector<std::string> messages_;
  bool ended_ = false;
};

}  // namespace integratedServer::ws
