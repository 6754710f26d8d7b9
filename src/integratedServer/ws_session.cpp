#include "integratedServer/ws_session.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <utility>
#include <vector>

#include "integratedServer/access_log.hpp"
#include "integratedServer/fault.hpp"
#include "integratedServer/frame_reader.hpp"
#include "integratedServer/tls_stream.hpp"
#include "integratedServer/websocket_protocol.hpp"
#include "config/websocket_log.hpp"
#include "logger/logger.hpp"

namespace integratedServer {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// A plain TCP socket is read and written with non-blocking system calls on
// its descriptor; any other stream (TLS) through its own asynchronous
// operations.
template <class Stream>
constexpr bool kIsPlain = std::is_same_v<Stream, asio::ip::tcp::socket>;

// Payloads smaller than this are copied next to their frame header; larger
// ones are sent from the shared message bytes.
constexpr std::size_t kCopyBelow = 1024;

// How long a session that sent its close frame waits for the peer to hang up.
constexpr auto kLinger = std::chrono::seconds(2);

// What a readable plain socket is read into: one buffer per thread, shared
// by all the sessions the thread serves. A session keeps bytes of its own
// only for a frame that has not arrived whole.
constexpr std::size_t kThreadReadBuffer = 64 * 1024;

// A stream's own asynchronous reads (TLS) go into a buffer of the session.
constexpr std::size_t kStreamReadBuffer = 4096;

// Queue capacity a session keeps once drained; a burst's larger capacity is
// given back.
constexpr std::size_t kQueueKept = 16;

// The largest number of pieces handed to one sendmsg.
constexpr std::size_t kMaxIov = 512;

std::uint8_t* ThreadReadBuffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kThreadReadBuffer]);
  return buffer.get();
}

// One outgoing frame piece: bytes in the linear buffer, or a payload sent
// from the message it belongs to.
struct Piece {
  std::size_t offset;  // into linear
  std::size_t length;
  const char* external;  // payload not copied, or nullptr
};

// The writer's working space, one per thread: a batch is encoded and sent
// within one call, and only what the socket does not take is copied into
// the session.
struct WriteScratch {
  std::vector<Message> batch;
  std::string linear;
  std::vector<Piece> pieces;
  std::vector<std::size_t> frameEnds;  // one past each frame's last piece
  std::vector<iovec> iov;
};

WriteScratch& ThreadWriteScratch() {
  thread_local WriteScratch scratch;
  return scratch;
}

// A suspended coroutine's completion handler, kept until it is resumed.
struct Resume {
  virtual ~Resume() = default;
  virtual void operator()() = 0;
};
template <class Handler>
struct ResumeWith final : Resume {
  explicit ResumeWith(Handler h) : handler(std::move(h)) {}
  void operator()() override { std::move(handler)(); }
  Handler handler;
};

template <class Stream>
class WsSession final : public Session {
 public:
  WsSession(Stream& stream, common::http::Request request, Hub& hub)
      : Session(std::move(request)),
        stream_(stream),
        hub_(hub),
        settings_(hub.Settings()),
        feature_(hub.Bind(Request())),
        executor_(stream.get_executor()),
        reader_(settings_.maxMessageSize),
        timer_(executor_) {}

  WriteResult Write(const Message& message) override {
    bool wake = false, direct = false;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || closeQueued_) return WriteResult::kRefused;
      if (queue_.size() >= settings_.messageBufferSize) {
        if (!dropLogged_) {
          dropLogged_ = true;
          logger::Printf("ws", "Send queue full, messages dropped. RemoteAddr: [{}]",
                         FormatEndpoint(Request().remote));
        }
        return WriteResult::kDropped;
      }
      if (kIsPlain<Stream> && idleWriter_ && !OnStrand()) {
        // Nothing waits and nothing is being written: this thread sends the
        // frame itself, holding the writer until its call returns; writes
        // meanwhile queue behind it.
        idleWriter_ = false;
        directSending_ = true;
        flushScheduled_ = true;
        direct = true;
      } else {
        queue_.push_back(message);
        wake = !flushScheduled_;
        flushScheduled_ = true;
      }
    }
    if (direct)
      SendDirect(*message);
    else if (wake)
      WakeWriter();
    return WriteResult::kQueued;
  }

  void Close() override {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || closeQueued_) return;
      closeQueued_ = true;
      queue_.push_back(nullptr);  // the close frame, in order after the messages
      wake = !flushScheduled_;
      flushScheduled_ = true;
    }
    if (wake) WakeWriter();
  }

  bool Closing() const override {
    std::lock_guard lock(mutex_);
    return ended_ || closeQueued_;
  }

  asio::any_io_executor Executor() override { return executor_; }

  AuthDeadline StopAuthDeadline() override {
    AuthDeadline was = authState_;
    if (was == AuthDeadline::kRunning) authState_ = AuthDeadline::kStopped;
    return was;
  }

  // The whole session: the 101 answer, the connect callback, then it waits
  // while the reader, the writer and the timer run as handlers on the
  // strand, and ends in order: no more writes, the pending control frame
  // (a close answer) sent, the linger, the socket closed, the messages
  // already received handled, the disconnect callback.
  static asio::awaitable<void> Run(std::shared_ptr<WsSession> self, std::string leftover,
                                   std::string_view subprotocol) {
    error_code ec;
    {
      std::string answer = ws::UpgradeResponse(self->Request(), subprotocol);
      self->writeDeadline_ = Clock::now() + self->settings_.writeWait;
      self->ArmTimer();
      co_await asio::async_write(self->stream_, asio::buffer(answer),
                                 asio::redirect_error(asio::use_awaitable, ec));
      self->writeDeadline_ = Clock::time_point::max();
    }
    if (ec) {
      self->timerStopped_ = true;
      self->timer_.cancel();
      self->MarkEnded();
      co_return;
    }
    self->partial_ = std::move(leftover);
    self->readDeadline_ = Clock::now() + self->settings_.pongWait;
    self->nextPing_ = Clock::now() + self->settings_.pingPeriod;

    bool connected = true;
    try {
      if (self->feature_ && self->feature_->authDeadline.count() > 0) {
        self->authState_ = AuthDeadline::kRunning;
        self->authAt_ = Clock::now() + self->feature_->authDeadline;
      }
      self->hub_.Connect(self, self->feature_);
    } catch (const std::exception& e) {
      ReportFault("WebSocket connect " + self->Request().path, e.what());
      connected = false;
    } catch (...) {
      ReportFault("WebSocket connect " + self->Request().path, "unknown fault");
      connected = false;
    }

    // The writer starts after the connect callback: what it wrote waits in
    // the queue (and meets its bound) until now.
    self->fd_ = self->Descriptor();
    self->writerStarted_ = true;
    self->Guard("writer", [&] { self->Flush(); });
    self->ArmTimer();
    if (connected) {
      self->Guard("reader", [&] { self->Pump(); });
      while (!self->readerDone_) co_await self->Sleep();
    }
    self->readerDone_ = true;

    self->MarkEnded();
    self->endedSignal_.emit(asio::cancellation_type::terminal);
    self->endedEmitted_ = true;
    self->writerStop_ = true;
    if constexpr (kIsPlain<Stream>) self->WaitForDirectSend();
    self->Guard("writer", [&] { self->Flush(); });
    while (self->writing_) co_await self->Sleep();
    if (self->closeSent_) co_await self->Linger();
    self->CloseSocket();
    self->Guard("handler", [&] { self->Pump(); });  // the messages already received
    while (self->handlerRunning_) co_await self->Sleep();
    self->timerStopped_ = true;
    self->timer_.cancel();

    try {
      co_await self->hub_.Disconnect(self, self->feature_);
    } catch (const std::exception& e) {
      ReportFault("WebSocket disconnect " + self->Request().path, e.what());
    } catch (...) {
      ReportFault("WebSocket disconnect " + self->Request().path, "unknown fault");
    }
  }

 private:
  std::shared_ptr<WsSession> Self() {
    return std::static_pointer_cast<WsSession>(shared_from_this());
  }

  // Runs one step of the reader, the writer, the timer or the handler's
  // bookkeeping. A fault escaping it is reported once and ends the session:
  // the socket closes, nothing more is written and the reading ends, so the
  // end sequence runs and the session is released.
  template <class Step>
  void Guard(const char* name, Step&& step) {
    std::string fault;
    try {
      step();
      return;
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown fault";
    }
    ReportFault(fmt::format("WebSocket {} {}", name, Request().path), fault);
    CloseSocket();
    writerClosed_ = true;
    pumping_ = false;
    if (!readerDone_) EndReading();
    Wake();
  }

  void MarkEnded() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    queue_.clear();
    queue_.shrink_to_fit();
  }

  // Strand only. A frame that another thread is sending directly goes out
  // whole first: the descriptor is not closed (and so not reused) under it.
  void CloseSocket() {
    if constexpr (kIsPlain<Stream>) {
      std::unique_lock lock(mutex_);
      idleWriter_ = false;
      socketClosed_ = true;
      directDone_.wait(lock, [this] { return !directSending_; });
    }
    error_code ec;
    boost::beast::get_lowest_layer(stream_).close(ec);
  }

  int Descriptor() { return boost::beast::get_lowest_layer(stream_).native_handle(); }

  bool OnStrand() const {
    const Strand* strand = executor_.target<Strand>();
    return strand && strand->running_in_this_thread();
  }

  // ---- waiting in Run (strand only) ----

  // Suspends Run until Wake; the caller re-checks its condition.
  auto Sleep() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          sleeper_ = std::make_unique<ResumeWith<decltype(handler)>>(std::move(handler));
        },
        asio::use_awaitable);
  }

  void Wake() {
    if (!sleeper_) return;
    asio::post(executor_, [resume = std::move(sleeper_)] { (*resume)(); });
  }

  // ---- reading (strand only) ----

  // Moves the session on: parses bytes kept from earlier reads, hands the
  // next message to the handler, and keeps a read pending while there is
  // room in the inbound queue. Safe to re-enter (a handler may finish
  // inline): the inner call asks the outer one for another round.
  void Pump() {
    if (pumping_) {
      pumpAgain_ = true;
      return;
    }
    pumping_ = true;
    do {
      pumpAgain_ = false;
      if (!readerDone_ && handlerFailed_) EndReading();
      if (!readerDone_ && !readPaused_ && !partial_.empty() && partial_.size() >= needed_) {
        auto* data = reinterpret_cast<std::uint8_t*>(partial_.data());
        std::size_t used = Parse(data, partial_.size());
        partial_.erase(0, used);
        if (partial_.empty()) std::string().swap(partial_);
      }
      if (readerDone_ && partial_.capacity() > 0) std::string().swap(partial_);
      StartHandler();
      if (!readerDone_ && !readPaused_ && !readPending_ && !writing_) StartRead();
    } while (pumpAgain_);
    pumping_ = false;
    if (!control_.empty()) Flush();
  }

  void StartRead() {
    readPending_ = true;
    if constexpr (kIsPlain<Stream>) {
      stream_.async_wait(asio::socket_base::wait_read, [self = Self()](error_code ec) {
        self->Guard("reader", [&] { self->OnReadable(ec); });
      });
    } else {
      if (!readBuffer_) readBuffer_.reset(new std::uint8_t[kStreamReadBuffer]);
      stream_.async_read_some(asio::buffer(readBuffer_.get(), kStreamReadBuffer),
                              [self = Self()](error_code ec, std::size_t n) {
                                self->Guard("reader", [&] { self->OnRead(ec, n); });
                              });
    }
  }

  // Plain: the socket has bytes (or an error, or the end): reads what it
  // holds into the thread's buffer.
  void OnReadable(error_code ec) {
    readPending_ = false;
    if (readerDone_) return;
    if (ec) return EndReading();
    std::uint8_t* buffer = ThreadReadBuffer();
    for (int round = 0; round < 4 && !readerDone_ && !readPaused_ && !writing_; ++round) {
      ssize_t got = ::recv(Descriptor(), buffer, kThreadReadBuffer, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return EndReading();
      Consume(buffer, static_cast<std::size_t>(got));
      if (static_cast<std::size_t>(got) < kThreadReadBuffer) break;
    }
    Pump();
  }

  // Any other stream: its own read completed into the session's buffer.
  void OnRead(error_code ec, std::size_t n) {
    readPending_ = false;
    if (readerDone_) return;
    if (n > 0) Consume(readBuffer_.get(), n);
    if (ec && !readerDone_) return EndReading();
    Pump();
  }

  // Takes `size` new bytes: parses them where they are when no earlier
  // bytes wait, and keeps what is not parsed.
  void Consume(std::uint8_t* data, std::size_t size) {
    if (!partial_.empty() || readPaused_) {
      partial_.append(reinterpret_cast<const char*>(data), size);
      return;  // Pump parses them
    }
    std::size_t used = Parse(data, size);
    if (!readerDone_ && used < size)
      partial_.assign(reinterpret_cast<const char*>(data + used), size - used);
  }

  // Reads frames from data[0, size) until one is incomplete, the inbound
  // queue is full or the reading ends. Returns the bytes used.
  std::size_t Parse(std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    while (!readerDone_) {
      ws::FrameReader::Event event = reader_.Next(data + used, size - used);
      used += event.consumed;
      switch (event.kind) {
        case ws::FrameReader::Kind::kNeedMore:
          needed_ = event.needed;
          return used;
        case ws::FrameReader::Kind::kNothing:
          continue;
        case ws::FrameReader::Kind::kFail:
          Fail(event.code);
          EndReading();
          return used;
        case ws::FrameReader::Kind::kPing:
          QueuePong(event.payload);
          continue;
        case ws::FrameReader::Kind::kPong:
          readDeadline_ = Clock::now() + settings_.pongWait;
          continue;
        case ws::FrameReader::Kind::kClose:
          if (!closeSent_)
            control_.push_back(
                {ws::kClose, event.code ? ws::ClosePayload(event.code) : std::string()});
          EndReading();
          return used;
        case ws::FrameReader::Kind::kText:
          break;
      }
      needed_ = 0;
      inbound_.push_back(reader_.TakeMessage());
      pumpAgain_ = true;  // the handler may start
      if (inbound_.size() >= settings_.inboundQueueSize) {
        readPaused_ = true;
        return used;
      }
    }
    return used;
  }

  void EndReading() {
    readerDone_ = true;
    Wake();
  }

  void Fail(std::uint16_t code) { control_.push_back({ws::kClose, ws::ClosePayload(code)}); }

  // One pong waits at most. A ping that finds one waiting sends it first
  // when the writer can; while a write waits for the socket (the peer is
  // not reading) the newer pong takes its place, as RFC 6455 allows.
  void QueuePong(std::string_view payload) {
    Control* waiting = Waiting(ws::kPong);
    if (waiting && !writing_) {
      Flush();
      waiting = Waiting(ws::kPong);
    }
    if (waiting)
      waiting->payload.assign(payload);
    else
      control_.push_back({ws::kPong, std::string(payload)});
  }

  // After our close frame: stop sending and read (discarding) until the
  // peer closes, for a short while at most, so that the peer reads the
  // close frame instead of a reset.
  asio::awaitable<void> Linger() {
    error_code ec;
    auto& socket = boost::beast::get_lowest_layer(stream_);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    Clock::time_point limit = Clock::now() + kLinger;
    if (limit < readDeadline_) {
      readDeadline_ = limit;
      ArmTimer();
    }
    char scratch[512];
    while (!ec) {
      co_await socket.async_read_some(asio::buffer(scratch),
                                      asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // ---- the handler (strand only) ----

  // Hands the next message to the hub, as a coroutine of its own whose
  // outside calls (webhook, CGI) are cancelled when the session ends: a call
  // that never answers can't hold a departed session for ever. While the
  // session lives the calls wait as long as they take. A message received
  // before the end and handled after it waits for nobody: its calls are not
  // tied to the session, so the client's limit for such calls applies.
  void StartHandler() {
    std::string message;
    for (;;) {
      if (handlerRunning_ || handlerFailed_ || inbound_.empty()) return;
      message = std::move(inbound_.front());
      inbound_.erase(inbound_.begin());
      if (inbound_.empty()) std::vector<std::string>().swap(inbound_);
      if (readPaused_) {
        readPaused_ = false;
        pumpAgain_ = true;
      }
      if (!HandleNow(message)) break;
    }
    handlerRunning_ = true;
    auto self = Self();
    auto done = [self](std::exception_ptr fault) {
      self->Guard("handler", [&] { self->HandlerDone(fault); });
    };
    if (endedEmitted_)
      asio::co_spawn(executor_, Handle(self, std::move(message)), std::move(done));
    else
      asio::co_spawn(executor_, Handle(self, std::move(message)),
                     asio::bind_cancellation_slot(endedSignal_.slot(), std::move(done)));
  }

  // A message the feature handles at once needs no coroutine. A fault in it
  // ends the session as one in a coroutine does.
  bool HandleNow(std::string& message) {
    try {
      return Hub::MessageNow(Self(), feature_, message);
    } catch (...) {
      HandlerDone(std::current_exception());
      return true;
    }
  }

  static asio::awaitable<void> Handle(std::shared_ptr<WsSession> self, std::string message) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await Hub::Message(self, self->feature_, std::move(message));
  }

  void HandlerDone(std::exception_ptr fault) {
    handlerRunning_ = false;
    if (fault) {
      std::string what = "unknown fault";
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      ReportFault("WebSocket message " + Request().path, what);
      CloseSocket();
      handlerFailed_ = true;
      inbound_.clear();
    }
    Pump();
    Wake();
  }

  // ---- time limits and pings (strand only) ----

  // One timer: the next ping, the read limit (renewed by pongs) and, while
  // a write waits for the socket, the write limit. A limit that passes
  // closes the socket, which ends the session.
  void ArmTimer() {
    if (timerStopped_) return;
    Clock::time_point at = std::min(readDeadline_, writeDeadline_);
    if (authState_ == AuthDeadline::kRunning) at = std::min(at, authAt_);
    if (!writerStop_) at = std::min(at, nextPing_);
    timerAt_ = at;
    unsigned generation = ++timerGeneration_;
    timer_.expires_at(at);
    timer_.async_wait([self = Self(), generation](error_code) {
      self->Guard("timer", [&] { self->OnTimer(generation); });
    });
  }

  void OnTimer(unsigned generation) {
    if (generation != timerGeneration_ || timerStopped_) return;
    Clock::time_point now = Clock::now();
    if (now >= readDeadline_ || now >= writeDeadline_) {
      CloseSocket();
      return;
    }
    if (authState_ == AuthDeadline::kRunning && now >= authAt_) {
      authState_ = AuthDeadline::kExpired;
      config::OutputWebSocketLogf("Start connection closing. reason: [not auth] RemoteAddr: [{}]",
                                  FormatEndpoint(Request().remote));
      Write(MakeMessage(feature_->authTimeoutMessage));
      Close();
    }
    if (!writerStop_ && now >= nextPing_) {
      if (!Waiting(ws::kPing)) control_.push_back({ws::kPing, {}});
      nextPing_ = now + settings_.pingPeriod;
      Flush();
    }
    ArmTimer();
  }

  // ---- writing ----

  // Any thread, once per burst of writes: on the session's strand the
  // batch goes out at once; elsewhere one post brings the writer there.
  void WakeWriter() {
    if (OnStrand()) return Flush();
    asio::post(executor_, [self = Self()] { self->Guard("writer", [&] { self->Flush(); }); });
  }

  // Plain, strand only: takes the writer from the direct senders. False when
  // a direct send is under way (it hands the writer back here when done),
  // or when what it left behind is now being written or ended the socket.
  bool TakeWriterBack() {
    bool failed;
    {
      std::lock_guard lock(mutex_);
      if (directSending_) {
        strandWaiting_ = true;
        return false;
      }
      idleWriter_ = false;
      failed = std::exchange(directFailed_, false);
      pending_ = std::move(handoff_);
      handoff_.clear();
    }
    if (failed) {
      CloseSocket();
      writerClosed_ = true;
      Wake();
      return false;
    }
    if (pending_.empty()) return true;
    closeAfterWrite_ = false;  // the rest of a direct frame goes out first
    StartAsyncWrite();
    return false;
  }

  // Strand only: waits for a direct send under way to return.
  void WaitForDirectSend() {
    std::unique_lock lock(mutex_);
    directDone_.wait(lock, [this] { return !directSending_; });
  }

  // Plain, any thread but the strand, holding the writer (directSending_):
  // one non-blocking sendmsg of the frame. What the socket does not take
  // (it is full: no second try here), or a failure, goes to the strand with
  // the writer; otherwise the writer is idle again, or goes to the strand if
  // something waits for it.
  void SendDirect(const std::string& payload) {
    std::uint8_t header[10];
    std::size_t headerSize = ws::EncodeFrameHeader(ws::kText, payload.size(), header);
    iovec iov[2] = {{header, headerSize}, {const_cast<char*>(payload.data()), payload.size()}};
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = 2;
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    std::string rest;
    if (!failed && sent < headerSize + payload.size()) {
      rest.reserve(headerSize + payload.size() - sent);
      if (sent < headerSize)
        rest.append(reinterpret_cast<const char*>(header) + sent, headerSize - sent);
      rest.append(payload, sent < headerSize ? 0 : sent - headerSize);
    }
    bool wake = true;
    {
      std::lock_guard lock(mutex_);
      directSending_ = false;
      if (failed) {
        directFailed_ = true;
      } else if (!rest.empty()) {
        handoff_ = std::move(rest);
      } else if (queue_.empty() && !strandWaiting_) {
        flushScheduled_ = false;
        idleWriter_ = !socketClosed_;
        wake = false;
      }
      strandWaiting_ = false;
    }
    directDone_.notify_all();
    if (wake) WakeWriter();
  }

  // A control frame waiting for the writer: at most one of each kind.
  struct Control {
    std::uint8_t opcode;
    std::string payload;
  };

  Control* Waiting(std::uint8_t opcode) {
    for (Control& c : control_)
      if (c.opcode == opcode) return &c;
    return nullptr;
  }

  static void AddFrame(WriteScratch& s, std::uint8_t opcode, std::string_view payload) {
    std::uint8_t header[10];
    std::size_t n = ws::EncodeFrameHeader(opcode, payload.size(), header);
    std::size_t offset = s.linear.size();
    s.linear.append(reinterpret_cast<const char*>(header), n);
    if (!kIsPlain<Stream> || payload.size() < kCopyBelow) {
      s.linear.append(payload);
      s.pieces.push_back({offset, n + payload.size(), nullptr});
    } else {
      s.pieces.push_back({offset, n, nullptr});
      s.pieces.push_back({0, payload.size(), payload.data()});
    }
    s.frameEnds.push_back(s.pieces.size());
  }

  // Strand only: sends what waits (control frames first, then the queued
  // messages, then a queued close frame) until nothing waits or the socket
  // takes no more; the rest is copied and written asynchronously.
  void Flush() {
    if (!writerStarted_ || writing_ || writerClosed_) return;
    if constexpr (kIsPlain<Stream>) {
      if (!TakeWriterBack()) return;
    }
    WriteScratch& s = ThreadWriteScratch();
    for (;;) {
      bool closeAfter = false;
      s.batch.clear();
      {
        std::lock_guard lock(mutex_);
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
          flushScheduled_ = false;
          if constexpr (kIsPlain<Stream>) idleWriter_ = !writerStop_ && !ended_ && !socketClosed_;
          return;
        }
      }

      s.linear.clear();
      s.pieces.clear();
      s.frameEnds.clear();
      bool closing = false;
      std::string closePayload;
      for (Control& c : control_) {
        if (c.opcode == ws::kClose) {
          if (!closing) closePayload = std::move(c.payload);
          closing = true;
          continue;
        }
        AddFrame(s, c.opcode, c.payload);
      }
      std::vector<Control>().swap(control_);  // rare: pings, pongs, a close
      if (!closing)
        for (const Message& m : s.batch) AddFrame(s, ws::kText, *m);
      bool last = closing || closeAfter;
      if (last) AddFrame(s, ws::kClose, closePayload);

      bool done = SendNow(s);
      s.batch.clear();
      if (writerClosed_) return;
      if (!done) {
        closeAfterWrite_ = last;
        StartAsyncWrite();
        return;
      }
      if (last) {
        closeSent_ = true;
        writerClosed_ = true;
        Wake();
        return;
      }
    }
  }

  // Writes the encoded frames with non-blocking system calls, one per
  // frame group (all frames, or one frame each without batching). Returns
  // true when all went out; otherwise pending_ holds the rest. A failed
  // socket is closed.
  bool SendNow(WriteScratch& s) {
    std::size_t firstPiece = 0;
    std::size_t frame = 0;
    while (frame < s.frameEnds.size()) {
      std::size_t endPiece = settings_.batchWrites ? s.frameEnds.back() : s.frameEnds[frame];
      frame = settings_.batchWrites ? s.frameEnds.size() : frame + 1;
      std::size_t sent = 0;
      if constexpr (kIsPlain<Stream>) {
        error_code ec;
        sent = SendPieces(s, firstPiece, endPiece, ec);
        if (ec) {
          CloseSocket();
          writerClosed_ = true;
          Wake();
          return false;
        }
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

  // Plain: sendmsg without waiting, as many times as the socket takes
  // everything. Returns the bytes sent from pieces [first, end).
  std::size_t SendPieces(WriteScratch& s, std::size_t first, std::size_t end, error_code& ec) {
    std::size_t sent = 0;
    std::size_t piece = first, skip = 0;  // the first unsent byte
    while (piece < end) {
      s.iov.clear();
      for (std::size_t i = piece; i < end && s.iov.size() < kMaxIov; ++i) {
        const Piece& p = s.pieces[i];
        const char* base = p.external ? p.external : s.linear.data() + p.offset;
        std::size_t off = i == piece ? skip : 0;
        if (!p.external && !s.iov.empty() && !s.pieces[i - 1].external) {
          s.iov.back().iov_len += p.length;  // adjacent in the linear buffer
        } else {
          s.iov.push_back({const_cast<char*>(base + off), p.length - off});
        }
      }
      msghdr message{};
      message.msg_iov = s.iov.data();
      message.msg_iovlen = s.iov.size();
      ssize_t n = ::sendmsg(Descriptor(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return sent;
        ec = error_code(errno, boost::system::system_category());
        return sent;
      }
      sent += static_cast<std::size_t>(n);
      auto left = static_cast<std::size_t>(n);
      while (piece < end && left >= s.pieces[piece].length - skip) {
        left -= s.pieces[piece].length - skip;
        skip = 0;
        ++piece;
      }
      skip += left;
      if (piece < end && n == 0) return sent;
    }
    return sent;
  }

  // Copies what was not sent, from pieces[first] onwards skipping `sent`
  // bytes, into pending_.
  void CopyRest(WriteScratch& s, std::size_t first, std::size_t sent) {
    pending_.clear();
    for (std::size_t i = first; i < s.pieces.size(); ++i) {
      const Piece& p = s.pieces[i];
      const char* base = p.external ? p.external : s.linear.data() + p.offset;
      std::size_t skip = std::min(sent, p.length);
      sent -= skip;
      pending_.append(base + skip, p.length - skip);
    }
  }

  void StartAsyncWrite() {
    writing_ = true;
    writeDeadline_ = Clock::now() + settings_.writeWait;
    if (writeDeadline_ < timerAt_) ArmTimer();
    asio::async_write(stream_, asio::buffer(pending_), [self = Self()](error_code ec, std::size_t) {
      self->Guard("writer", [&] { self->OnWritten(ec); });
    });
  }

  void OnWritten(error_code ec) {
    writing_ = false;
    writeDeadline_ = Clock::time_point::max();
    if constexpr (kIsPlain<Stream>)
      std::string().swap(pending_);
    else
      pending_.clear();
    if (ec) {
      CloseSocket();
      writerClosed_ = true;
    } else if (closeAfterWrite_) {
      closeSent_ = true;
      writerClosed_ = true;
    } else {
      Flush();
    }
    if (!readerDone_) Pump();  // reading waits while a write does
    Wake();
  }

  Stream& stream_;
  Hub& hub_;
  const HubSettings& settings_;
  const SessionFeature* feature_;  // chosen at the upgrade; null: none serves the session
  asio::any_io_executor executor_;

  // Shared with other threads, under mutex_.
  mutable std::mutex mutex_;
  // nullptr stands for the close frame. Room for two messages inside the
  // session: with a message or two in flight nothing is allocated.
  boost::container::small_vector<Message, 2> queue_;
  bool ended_ = false;
  bool closeQueued_ = false;
  bool dropLogged_ = false;
  bool flushScheduled_ = false;  // a flush is due or running: no other wake-up needed
  // Plain only: another thread may send a frame itself while the writer is
  // idle (nothing queued, nothing being written, the socket open).
  bool idleWriter_ = false;
  bool directSending_ = false;  // a thread is in SendDirect
  bool strandWaiting_ = false;  // the strand wanted the writer meanwhile
  bool directFailed_ = false;   // a direct send failed: the strand closes
  bool socketClosed_ = false;
  std::string handoff_;  // what a direct send left for the strand to write
  std::condition_variable directDone_;
  int fd_ = -1;  // the socket's descriptor, fixed while the writer runs

  // Strand only.
  ws::FrameReader reader_;
  std::string partial_;  // bytes read but not parsed: an incomplete frame, or a paused read
  std::size_t needed_ = 0;
  std::unique_ptr<std::uint8_t[]> readBuffer_;  // other streams only
  std::vector<std::string> inbound_;
  std::vector<Control> control_;  // bounded: see Control
  std::string pending_;           // encoded bytes the socket did not take at once
  asio::steady_timer timer_;
  asio::cancellation_signal endedSignal_;  // cancels the running handler's calls
  bool endedEmitted_ = false;  // strand only: the signal has gone; later handlers start unbound
  std::unique_ptr<Resume> sleeper_;  // Run, while it sleeps
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Clock::time_point nextPing_ = Clock::time_point::max();
  Clock::time_point timerAt_ = Clock::time_point::max();
  AuthDeadline authState_ = AuthDeadline::kStopped;
  Clock::time_point authAt_ = Clock::time_point::max();
  unsigned timerGeneration_ = 0;
  bool readPending_ = false, readPaused_ = false, readerDone_ = false;
  bool pumping_ = false, pumpAgain_ = false;
  bool handlerRunning_ = false, handlerFailed_ = false;
  bool writerStarted_ = false, writing_ = false, writerStop_ = false, writerClosed_ = false;
  bool closeAfterWrite_ = false, closeSent_ = false, timerStopped_ = false;
};

}  // namespace

template <class Stream>
asio::awaitable<void> RunWebSocketSession(Stream& stream, std::string leftover,
                                          common::http::Request request,
                                          std::string_view subprotocol, Hub& hub) {
  auto session = std::make_shared<WsSession<Stream>>(stream, std::move(request), hub);
  return WsSession<Stream>::Run(std::move(session), std::move(leftover), subprotocol);
}

template asio::awaitable<void> RunWebSocketSession<asio::ip::tcp::socket>(asio::ip::tcp::socket&,
                                                                          std::string,
                                                                          common::http::Request,
                                                                          std::string_view, Hub&);
template asio::awaitable<void> RunWebSocketSession<TlsStream>(TlsStream&, std::string,
                                                              common::http::Request,
                                                              std::string_view, Hub&);

}  // namespace integratedServer
