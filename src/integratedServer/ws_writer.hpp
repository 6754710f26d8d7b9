// The outgoing side of a WebSocket session: the queue of text messages,
// the control frames, frame encoding, and the one writer that sends them.
//
// Who holds the writer is one state (Turn), under the writer's lock:
//   - before the session's connect callback has run, nobody: messages
//     wait in the queue (and meet its bound);
//   - idle: nothing waits and nothing is being written. A Write from a
//     thread other than the session's strand then takes the writer and
//     sends its frame itself, at once, with one non-blocking call (a
//     gather send on a plain socket, one TLS record on TLS); what the
//     socket does not take goes to the strand;
//   - a direct sender: writes meanwhile wait in the queue; when it is done
//     it hands the writer to the strand if anything waits;
//   - the strand: it sends all that waits in one call (frames together,
//     TLS frames in as few records as fit) and copies only what the socket
//     does not take, which an asynchronous write then sends while the
//     session reads nothing;
//   - closed: the close frame is out, or the socket is closed.
// The strand never blocks on a direct sender: it asks for the writer, and
// the sender hands it back with a post. The socket is closed only while
// no other thread writes to it, so its descriptor is never reused under a
// sender.
//
// A queue that is full (the peer takes nothing) drops the message, and
// every later one, and closes the session with 1008 after what it holds:
// a recipient never goes on with messages missing in between.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/http_message.hpp"
#include "integratedServer/hub.hpp"
#include "integratedServer/server_metrics.hpp"
#include "integratedServer/session.hpp"
#include "integratedServer/socket_io.hpp"
#include "integratedServer/tls_stream.hpp"
#include "integratedServer/websocket_protocol.hpp"
#include "logger/logger.hpp"

namespace integratedServer::ws {

// The encoder's working space, one per thread: a batch is encoded and sent
// within one call, and only what the socket does not take is copied into
// the session.
struct WriteScratch {
  // One frame piece: bytes in `linear`, or a payload sent from the message
  // it belongs to.
  struct Piece {
    std::size_t offset;  // into linear
    std::size_t length;
    const char* external;  // payload not copied, or nullptr
  };
  std::vector<Message> batch;
  std::string linear;
  std::vector<Piece> pieces;
  std::vector<std::size_t> frameEnds;  // one past each frame's last piece
  std::vector<socketio::Piece> send;

  static WriteScratch& OfThisThread() {
    thread_local WriteScratch scratch;
    return scratch;
  }
};

// `Owner` is the session: it gives the writer its strand and its counters
// (Metrics), keeps itself alive through the writer's handlers (Self,
// OnStrand, Guard), and hears when an asynchronous write starts
// (WriteWaits: the write limit runs) and when the writer moves on
// (WriterMoved: a write ended or the writer closed; reading may go on, the
// session's end may proceed).
template <class Stream, class Owner>
class FrameWriter {
 public:
  using Clock = std::chrono::steady_clock;

  FrameWriter(Stream& stream, Owner& owner, const HubSettings& settings)
      : stream_(stream), owner_(owner), settings_(settings) {}

  // ---- any thread ----

  WriteResult Write(const Message& message) {
    WriteResult result = WriteResult::kQueued;
    bool direct = false, wake = false;
    {
      std::lock_guard lock(mutex_);
      if (intake_ == Intake::kOverflowed) return WriteResult::kDropped;
      if (intake_ != Intake::kOpen) return WriteResult::kRefused;
      if (queue_.size() >= settings_.messageBufferSize) {
        logger::Printf("ws", "Send queue full, messages dropped. RemoteAddr: [{}]",
                       common::http::FormatEndpoint(owner_.Request().remote));
        result = WriteResult::kDropped;
        owner_.Metrics().overflowed.Add();
        intake_ = Intake::kOverflowed;
        closeCode_ = kPolicyViolation;
        queue_.push_back(nullptr);  // the close frame, after what the queue holds
        wake = TakeIdle();
      } else if (turn_ == Turn::kIdle && !owner_.OnStrand()) {
        turn_ = Turn::kDirect;
        direct = true;
      } else {
        queue_.push_back(message);
        wake = TakeIdle();
      }
    }
    if (direct) SendDirect(*message);
    if (wake) Wake();
    return result;
  }

  // Queues a close frame after the queued messages: with the status code,
  // or without one (0).
  void QueueClose(std::uint16_t code = 0) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (intake_ != Intake::kOpen) return;
      intake_ = Intake::kCloseQueued;
      closeCode_ = code;
      queue_.push_back(nullptr);
      wake = TakeIdle();
    }
    if (wake) Wake();
  }

  // A close frame is queued, the queue overflowed, or the session ended.
  bool Closing() const {
    std::lock_guard lock(mutex_);
    return intake_ != Intake::kOpen;
  }

  // ---- the session's strand only ----

  // After the connect callback: what it wrote goes out now.
  void Start(socketio::Native socket) {
    socket_ = socket;
    if constexpr (kPlain) socketio::PrepareSocket(socket);
    {
      std::lock_guard lock(mutex_);
      turn_ = Turn::kStrand;
    }
    Flush();
  }

  // The session has ended: nothing more is accepted and what waits in the
  // queue is dropped; control frames still go out (a close answer).
  void Stop() {
    std::lock_guard lock(mutex_);
    intake_ = Intake::kEnded;
    queue_.clear();
    queue_.shrink_to_fit();
  }

  // The answer to the peer's close frame, or our close after a protocol
  // failure: goes out before any queued message, and ends the writing.
  void QueueCloseFrame(std::string payload) {
    if (!closeSent_) control_.push_back({kClose, std::move(payload)});
  }

  // One ping waits at most.
  void QueuePing() {
    if (!FindControl(kPing)) control_.push_back({kPing, {}});
    Flush();
  }

  // One pong waits at most. A ping that finds one waiting sends it first
  // when the writer can; while a write waits for the socket (the peer is
  // not reading) the newer pong takes its place, as RFC 6455 allows.
  void QueuePong(std::string_view payload) {
    Control* waiting = FindControl(kPong);
    if (waiting && !writing_) {
      Flush();
      waiting = FindControl(kPong);
    }
    if (waiting)
      waiting->payload.assign(payload);
    else
      control_.push_back({kPong, std::string(payload)});
  }

  bool ControlWaiting() const { return !control_.empty(); }
  // An asynchronous write waits for the socket (the session reads nothing).
  bool Writing() const { return writing_; }
  // The writer is done: its close frame is out or the socket is closed.
  bool Closed() const { return closed_; }
  bool CloseSent() const { return closeSent_; }
  // Nothing is being written, by the strand or by another thread.
  bool Settled() const {
    std::lock_guard lock(mutex_);
    return !writing_ && turn_ != Turn::kDirect;
  }
  bool SocketClosed() const { return socketClosed_; }

  // Sends what waits: control frames first, then the queued messages, then
  // a queued close frame, until nothing waits or the socket takes no more.
  void Flush() {
    if (closeDeferred_) return CloseSocket();
    if (writing_ || closed_) return;
    WriteScratch& s = WriteScratch::OfThisThread();
    for (;;) {
      bool closeAfter = false, failed = false;
      std::string handoff;
      s.batch.clear();
      {
        std::lock_guard lock(mutex_);
        if (turn_ == Turn::kNotStarted) return;
        if (turn_ == Turn::kDirect) {
          strandWaiting_ = true;  // the sender posts the writer back
          return;
        }
        turn_ = Turn::kStrand;
        failed = std::exchange(directFailed_, false);
        handoff = std::move(handoff_);
        handoff_.clear();
        if (!failed && handoff.empty()) {
          for (Message& m : queue_) {
            if (!m) {
              closeAfter = true;
              break;
            }
            s.batch.push_back(std::move(m));
          }
          queue_.clear();
          if (queue_.capacity() > kQueueKept) queue_.shrink_to_fit();  // after a burst
          if (s.batch.empty() && control_.empty() && !closeAfter) {
            turn_ = Turn::kIdle;
            return;
          }
        }
      }
      if (failed) return Fail();
      if (!handoff.empty()) {
        // The rest of a frame a direct sender began goes out first.
        pending_ = std::move(handoff);
        return StartAsyncWrite(false);
      }
      bool last = Encode(s, closeAfter);
      bool done = SendNow(s);
      s.batch.clear();
      if (closed_) return;
      if (!done) return StartAsyncWrite(last);
      if (last) return Finish();
    }
  }

  // Closes the socket once no other thread writes to it; until then it is
  // shut down, and the sender's hand-back closes it.
  void CloseSocket() {
    closed_ = true;
    {
      std::lock_guard lock(mutex_);
      if (turn_ == Turn::kDirect) {
        closeDeferred_ = true;
        strandWaiting_ = true;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(stream_).shutdown(boost::asio::socket_base::shutdown_both,
                                                         ignored);
        return;
      }
      turn_ = Turn::kClosed;
    }
    closeDeferred_ = false;
    if (socketClosed_) return;
    socketClosed_ = true;
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream_).close(ignored);
  }

 private:
  static constexpr bool kPlain = std::is_same_v<Stream, boost::asio::ip::tcp::socket>;
  // Payloads smaller than this are copied next to their frame header;
  // larger ones are sent from the shared message bytes (plain sockets).
  static constexpr std::size_t kCopyBelow = 1024;
  // Queue capacity kept once drained; a burst's larger capacity is given back.
  static constexpr std::size_t kQueueKept = 16;
  static constexpr std::uint16_t kPolicyViolation = 1008;

  enum class Turn { kNotStarted, kIdle, kDirect, kStrand, kClosed };
  enum class Intake { kOpen, kCloseQueued, kOverflowed, kEnded };

  // A control frame waiting for the writer: at most one of each kind.
  struct Control {
    std::uint8_t opcode;
    std::string payload;
  };

  Control* FindControl(std::uint8_t opcode) {
    for (Control& c : control_)
      if (c.opcode == opcode) return &c;
    return nullptr;
  }

  // Under mutex_: an idle writer goes to the strand; true when it must be
  // woken.
  bool TakeIdle() {
    if (turn_ != Turn::kIdle) return false;
    turn_ = Turn::kStrand;
    return true;
  }

  // Any thread: brings the writer to the strand (at once when already
  // there).
  void Wake() {
    if (owner_.OnStrand()) return Flush();
    boost::asio::post(owner_.Executor(), [this, self = owner_.Self()] {
      self->Guard("writer", [&] { FlushPosted(); });
    });
  }

  // The socket failed, or the strand closed it while a direct send ran.
  void Fail() {
    CloseSocket();
    owner_.WriterMoved();
  }

  void Finish() {
    closeSent_ = true;
    closed_ = true;
    {
      std::lock_guard lock(mutex_);
      turn_ = Turn::kClosed;
    }
    owner_.WriterMoved();
  }

  // Encodes control frames, then the batch, then a close frame when one is
  // due. Returns true when the close frame is among them.
  bool Encode(WriteScratch& s, bool closeAfter) {
    s.linear.clear();
    s.pieces.clear();
    s.frameEnds.clear();
    bool closing = false;
    std::string closePayload;
    for (Control& c : control_) {
      if (c.opcode == kClose) {
        if (!closing) closePayload = std::move(c.payload);
        closing = true;
        continue;
      }
      AddFrame(s, c.opcode, c.payload);
    }
    std::vector<Control>().swap(control_);  // rare: pings, pongs, a close
    if (!closing)
      for (const Message& m : s.batch) AddFrame(s, kText, *m);
    bool last = closing || closeAfter;
    if (!closing && closeAfter && closeCode_ != 0) closePayload = ClosePayload(closeCode_);
    if (last) {
      CloseFrameSent(closePayload);
      AddFrame(s, kClose, closePayload);
    }
    return last;
  }

  static void AddFrame(WriteScratch& s, std::uint8_t opcode, std::string_view payload) {
    std::uint8_t header[10];
    std::size_t n = EncodeFrameHeader(opcode, payload.size(), header);
    std::size_t offset = s.linear.size();
    s.linear.append(reinterpret_cast<const char*>(header), n);
    if (!kPlain || payload.size() < kCopyBelow) {
      s.linear.append(payload);
      s.pieces.push_back({offset, n + payload.size(), nullptr});
    } else {
      s.pieces.push_back({offset, n, nullptr});
      s.pieces.push_back({0, payload.size(), payload.data()});
    }
    s.frameEnds.push_back(s.pieces.size());
  }

  // Sends the encoded frames without waiting: all frames in one call, or
  // one call a frame without batching. Returns true when all went out;
  // otherwise pending_ holds the rest. A failed socket is closed.
  bool SendNow(WriteScratch& s) {
    std::size_t firstPiece = 0;
    std::size_t frame = 0;
    while (frame < s.frameEnds.size()) {
      std::size_t endPiece = settings_.batchWrites ? s.frameEnds.back() : s.frameEnds[frame];
      frame = settings_.batchWrites ? s.frameEnds.size() : frame + 1;
      boost::system::error_code ec;
      std::size_t sent = SendPieces(s, firstPiece, endPiece, ec);
      if (ec) {
        Fail();
        return false;
      }
      std::size_t total = 0;
      for (std::size_t i = firstPiece; i < endPiece; ++i) total += s.pieces[i].length;
      if (sent < total) {
        CopyRest(s, firstPiece, sent);
        return false;
      }
      firstPiece = endPiece;
    }
    return true;
  }

  static const char* PieceData(const WriteScratch& s, const WriteScratch::Piece& p) {
    return p.external ? p.external : s.linear.data() + p.offset;
  }

  // What the socket takes now of pieces [first, end). TLS pieces are one
  // run of the linear buffer: one write, records as large as fit.
  std::size_t SendPieces(WriteScratch& s, std::size_t first, std::size_t end,
                         boost::system::error_code& ec) {
    if constexpr (!kPlain) {
      const char* data = PieceData(s, s.pieces[first]);
      std::size_t size = 0;
      for (std::size_t i = first; i < end; ++i) size += s.pieces[i].length;
      return stream_.WriteNow(data, size, ec);
    } else {
      std::size_t sent = 0;
      std::size_t piece = first, skip = 0;  // the first unsent byte
      while (piece < end) {
        s.send.clear();
        for (std::size_t i = piece; i < end && s.send.size() < socketio::kMaxPieces; ++i) {
          const WriteScratch::Piece& p = s.pieces[i];
          std::size_t off = i == piece ? skip : 0;
          if (!p.external && !s.send.empty() && !s.pieces[i - 1].external)
            s.send.back().size += p.length;  // adjacent in the linear buffer
          else
            s.send.push_back({PieceData(s, p) + off, p.length - off});
        }
        std::size_t n = socketio::SendSome(socket_, s.send.data(), s.send.size(), ec);
        if (ec || n == 0) return sent;
        sent += n;
        while (piece < end && n >= s.pieces[piece].length - skip) {
          n -= s.pieces[piece].length - skip;
          skip = 0;
          ++piece;
        }
        skip += n;
      }
      return sent;
    }
  }

  // Copies what was not sent, from pieces[first] onwards skipping `sent`
  // bytes, into pending_.
  void CopyRest(WriteScratch& s, std::size_t first, std::size_t sent) {
    pending_.clear();
    for (std::size_t i = first; i < s.pieces.size(); ++i) {
      const WriteScratch::Piece& p = s.pieces[i];
      std::size_t skip = std::min(sent, p.length);
      sent -= skip;
      pending_.append(PieceData(s, p) + skip, p.length - skip);
    }
  }

  // Another thread, holding the writer (Turn::kDirect): one non-blocking
  // send of the frame. What the socket does not take (it is full: no
  // second try here), or a failure, goes to the strand with the writer;
  // otherwise the writer is idle again, or goes to the strand if something
  // waits for it.
  void SendDirect(const std::string& payload) {
    std::uint8_t header[10];
    std::size_t headerSize = EncodeFrameHeader(kText, payload.size(), header);
    std::size_t total = headerSize + payload.size();
    boost::system::error_code ec;
    std::size_t sent;
    std::string rest;
    if constexpr (kPlain) {
      socketio::Piece pieces[2] = {{reinterpret_cast<const char*>(header), headerSize},
                                   {payload.data(), payload.size()}};
      sent = socketio::SendSome(socket_, pieces, 2, ec);
      if (!ec && sent < total) {
        rest.reserve(total - sent);
        if (sent < headerSize)
          rest.append(reinterpret_cast<const char*>(header) + sent, headerSize - sent);
        rest.append(payload, sent < headerSize ? 0 : sent - headerSize);
      }
    } else {
      // One record: the frame is made whole first.
      thread_local std::string frame;
      frame.assign(reinterpret_cast<const char*>(header), headerSize);
      frame.append(payload);
      sent = stream_.WriteNow(frame.data(), frame.size(), ec);
      if (!ec && sent < total) rest.assign(frame, sent);
      if (frame.capacity() > 64 * 1024) std::string().swap(frame);
    }
    bool wake = true;
    {
      std::lock_guard lock(mutex_);
      if (ec) {
        directFailed_ = true;
        turn_ = Turn::kStrand;
      } else if (!rest.empty()) {
        handoff_ = std::move(rest);
        turn_ = Turn::kStrand;
      } else if (queue_.empty() && !strandWaiting_) {
        turn_ = Turn::kIdle;
        wake = false;
      } else {
        turn_ = Turn::kStrand;
      }
      strandWaiting_ = false;
    }
    if (wake) Wake();
  }

  void StartAsyncWrite(bool closeAfter) {
    writing_ = true;
    closeAfterWrite_ = closeAfter;
    owner_.WriteWaits(Clock::now() + settings_.writeWait);
    boost::asio::async_write(
        stream_, boost::asio::buffer(pending_),
        [this, self = owner_.Self()](boost::system::error_code ec, std::size_t) {
          self->Guard("writer", [&] { Written(ec); });
        });
  }

  // A flush posted to the strand.
  void FlushPosted() {
    Flush();
    owner_.WakeRun();
  }

  // The asynchronous write ended.
  void Written(boost::system::error_code ec) {
    writing_ = false;
    if constexpr (kPlain)
      std::string().swap(pending_);
    else
      pending_.clear();
    if (ec)
      CloseSocket();
    else if (closeAfterWrite_)
      return Finish();
    else
      Flush();
    owner_.WriterMoved();
  }

  Stream& stream_;
  Owner& owner_;
  const HubSettings& settings_;

  // Shared with other threads, under mutex_.
  mutable std::mutex mutex_;
  Turn turn_ = Turn::kNotStarted;
  Intake intake_ = Intake::kOpen;
  std::uint16_t closeCode_ = 0;  // of the queued close frame; 0: none
  // nullptr stands for the close frame. Room for two messages inside the
  // session: with a message or two in flight nothing is allocated.
  boost::container::small_vector<Message, 2> queue_;
  bool strandWaiting_ = false;  // the strand asked for the writer during a direct send
  bool directFailed_ = false;   // a direct send failed: the strand closes
  std::string handoff_;         // what a direct send left for the strand to write

  // The strand only.
  socketio::Native socket_{};     // the descriptor, fixed once the writer starts
  std::vector<Control> control_;  // bounded: see Control
  std::string pending_;           // encoded bytes the socket did not take at once
  bool writing_ = false, closeAfterWrite_ = false;
  bool closed_ = false, closeSent_ = false, socketClosed_ = false;
  bool closeDeferred_ = false;  // CloseSocket waits for a direct sender's hand-back
};

}  // namespace integratedServer::ws
