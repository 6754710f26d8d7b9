#include "integratedServer/ws_session.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <deque>
#include <exception>
#include <vector>

#include "integratedServer/access_log.hpp"
#include "integratedServer/fault.hpp"
#include "integratedServer/frame_reader.hpp"
#include "integratedServer/tls_stream.hpp"
#include "integratedServer/websocket_protocol.hpp"
#include "logger/logger.hpp"

namespace integratedServer {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, asio::ip::tcp::socket>;

// Waits until the timer is cancelled (or expires); the caller re-checks its
// condition. Every waiter has a timer of its own and all run on one strand,
// so a cancel can't be lost between the check and the wait.
asio::awaitable<void> WaitOn(asio::steady_timer& timer,
                             Clock::time_point until = Clock::time_point::max()) {
  timer.expires_at(until);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Payloads smaller than this are copied next to their frame header; larger
// ones are sent from the shared message bytes.
constexpr std::size_t kCopyBelow = 1024;

// How long a session that sent its close frame waits for the peer to hang up.
constexpr auto kLinger = std::chrono::seconds(2);

template <class Stream>
class WsSession final : public Session {
 public:
  WsSession(Stream& stream, common::http::Request request, Hub& hub, asio::any_io_executor executor)
      : Session(std::move(request)),
        stream_(stream),
        hub_(hub),
        settings_(hub.settings()),
        executor_(std::move(executor)),
        writerWake_(executor_),
        readerWake_(executor_),
        handlerWake_(executor_),
        watchdog_(executor_),
        done_(executor_) {}

  WriteResult Write(Message message) override {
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
      queue_.push_back(std::move(message));
    }
    NotifyWriter();
    return WriteResult::kQueued;
  }

  void Close() override {
    {
      std::lock_guard lock(mutex_);
      if (ended_ || closeQueued_) return;
      closeQueued_ = true;
      queue_.push_back(nullptr);  // the close frame, in order after the messages
    }
    NotifyWriter();
  }

  bool Closing() const override {
    std::lock_guard lock(mutex_);
    return ended_ || closeQueued_;
  }

  asio::any_io_executor Executor() override { return executor_; }

  asio::awaitable<void> Run(std::string leftover, std::string_view subprotocol) {
    auto self = std::static_pointer_cast<WsSession>(shared_from_this());
    error_code ec;
    std::string answer = ws::UpgradeResponse(Request(), subprotocol);
    co_await asio::async_write(stream_, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      MarkEnded();
      co_return;
    }
    buffer_.assign(leftover.begin(), leftover.end());
    readDeadline_ = Clock::now() + settings_.pongWait;

    bool connected = true;
    try {
      hub_.Connect(self);
    } catch (const std::exception& e) {
      ReportFault("WebSocket connect " + Request().path, e.what());
      connected = false;
    } catch (...) {
      ReportFault("WebSocket connect " + Request().path, "unknown fault");
      connected = false;
    }

    asio::co_spawn(executor_, self->Guarded(&WsSession::WriteLoop, "writer"), asio::detached);
    asio::co_spawn(executor_, self->Guarded(&WsSession::Watchdog, "watchdog"), asio::detached);
    asio::co_spawn(executor_, self->Guarded(&WsSession::HandleLoop, "handler"), asio::detached);
    if (connected) co_await Guarded(&WsSession::ReadLoop, "reader");

    // The end: no more writes, the writer sends what control frame is
    // pending (a close answer), then the socket closes and the handler
    // finishes the messages already received.
    readerDone_ = true;
    handlerWake_.cancel();
    MarkEnded();
    endedSignal_.emit(asio::cancellation_type::terminal);
    writerStop_ = true;
    writerWake_.cancel();
    while (!writerDone_) co_await WaitOn(done_);
    if (closeSent_) co_await Linger();
    CloseSocket();
    while (!handlerDone_) co_await WaitOn(done_);
    watchdogStop_ = true;
    watchdog_.cancel();
    while (!watchdogDone_) co_await WaitOn(done_);

    try {
      co_await hub_.Disconnect(self);
    } catch (const std::exception& e) {
      ReportFault("WebSocket disconnect " + Request().path, e.what());
    } catch (...) {
      ReportFault("WebSocket disconnect " + Request().path, "unknown fault");
    }
  }

 private:
  void MarkEnded() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    queue_.clear();
  }

  // Runs one of the session's loops. A fault escaping it is reported once
  // and ends the session: the socket closes (so the reader ends and the
  // end sequence runs) and the loop counts as done, so that the session is
  // released instead of waiting for it for ever.
  asio::awaitable<void> Guarded(asio::awaitable<void> (WsSession::*loop)(), const char* name) {
    auto self = shared_from_this();
    std::string fault;
    try {
      co_await (this->*loop)();
      co_return;
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown fault";
    }
    ReportFault(fmt::format("WebSocket {} {}", name, Request().path), fault);
    CloseSocket();
    if (loop == &WsSession::WriteLoop) writerDone_ = true;
    if (loop == &WsSession::Watchdog) watchdogDone_ = true;
    if (loop == &WsSession::HandleLoop) {
      inbound_.clear();
      handlerDone_ = true;
      readerWake_.cancel();
    }
    done_.cancel();
  }

  // Any thread: wakes the writer once per burst of writes.
  void NotifyWriter() {
    if (notified_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(executor_, [self = shared_from_this(), this] { writerWake_.cancel(); });
  }

  void CloseSocket() {
    error_code ec;
    boost::beast::get_lowest_layer(stream_).close(ec);
  }

  // Queues a control frame (strand only).
  void QueueControl(std::uint8_t opcode, std::string payload) {
    control_.push_back({opcode, std::move(payload)});
    writerWake_.cancel();
  }

  // ---- reading ----

  // Makes at least `n` bytes available at the front of the buffer.
  asio::awaitable<bool> Fill(std::size_t n) {
    while (buffer_.size() - begin_ < n) {
      if (begin_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_));
        begin_ = 0;
      }
      std::size_t have = buffer_.size();
      std::size_t want = std::max<std::size_t>(n - have, 4096);
      buffer_.resize(have + want);
      error_code ec;
      std::size_t got = co_await stream_.async_read_some(
          asio::buffer(buffer_.data() + have, want), asio::redirect_error(asio::use_awaitable, ec));
      buffer_.resize(have + got);
      if (ec) co_return false;
    }
    co_return true;
  }

  // After our close frame: stop sending and read (discarding) until the
  // peer closes, for a short while at most, so that the peer reads the
  // close frame instead of a reset.
  asio::awaitable<void> Linger() {
    error_code ec;
    boost::beast::get_lowest_layer(stream_).shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    Clock::time_point limit = Clock::now() + kLinger;
    if (limit < readDeadline_) {
      readDeadline_ = limit;
      watchdog_.cancel();
    }
    char scratch[4096];
    while (!ec) {
      co_await boost::beast::get_lowest_layer(stream_).async_read_some(
          asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void Fail(std::uint16_t code) { QueueControl(ws::kClose, ws::ClosePayload(code)); }

  asio::awaitable<void> ReadLoop() {
    ws::FrameReader reader(settings_.maxMessageSize);
    for (;;) {
      auto* data = reinterpret_cast<std::uint8_t*>(buffer_.data() + begin_);
      ws::FrameReader::Event event = reader.Next(data, buffer_.size() - begin_);
      begin_ += event.consumed;
      switch (event.kind) {
        case ws::FrameReader::Kind::kNeedMore:
          if (!co_await Fill(event.needed)) co_return;
          continue;
        case ws::FrameReader::Kind::kNothing:
          continue;
        case ws::FrameReader::Kind::kFail:
          Fail(event.code);
          co_return;
        case ws::FrameReader::Kind::kPing:
          QueueControl(ws::kPong, std::string(event.payload));
          continue;
        case ws::FrameReader::Kind::kPong:
          readDeadline_ = Clock::now() + settings_.pongWait;
          continue;
        case ws::FrameReader::Kind::kClose:
          if (!closeSent_)
            QueueControl(ws::kClose, event.code ? ws::ClosePayload(event.code) : std::string());
          co_return;
        case ws::FrameReader::Kind::kText:
          break;
      }
      while (inbound_.size() >= settings_.inboundQueueSize && !handlerDone_)
        co_await WaitOn(readerWake_);
      if (handlerDone_) co_return;
      inbound_.push_back(reader.TakeMessage());
      handlerWake_.cancel();
    }
  }

  asio::awaitable<void> HandleLoop() {
    auto self = shared_from_this();
    for (;;) {
      while (inbound_.empty() && !readerDone_) co_await WaitOn(handlerWake_);
      if (inbound_.empty()) break;
      std::string message = std::move(inbound_.front());
      inbound_.pop_front();
      readerWake_.cancel();
      try {
        // Named: g++ 12 destroys a temporary made inside co_await twice.
        auto token = asio::bind_cancellation_slot(endedSignal_.slot(), asio::use_awaitable);
        co_await asio::co_spawn(executor_, Cancellable(self, std::move(message)), token);
      } catch (const std::exception& e) {
        ReportFault("WebSocket message " + Request().path, e.what());
        CloseSocket();
        break;
      } catch (...) {
        ReportFault("WebSocket message " + Request().path, "unknown fault");
        CloseSocket();
        break;
      }
    }
    inbound_.clear();
    handlerDone_ = true;
    readerWake_.cancel();
    done_.cancel();
  }

  // One message's handler, as a coroutine of its own whose outside calls
  // (webhook, CGI) are cancelled when the session ends: a call that never
  // answers can't hold a departed session for ever. While the session lives
  // the calls wait as long as they take. Cancelled calls fail with an error
  // that the handler sees like any other failure.
  asio::awaitable<void> Cancellable(SessionPtr self, std::string message) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await hub_.Message(std::move(self), std::move(message));
  }

  // ---- time limits ----

  asio::awaitable<void> Watchdog() {
    auto self = shared_from_this();
    while (!watchdogStop_) {
      Clock::time_point deadline = std::min(readDeadline_, writeDeadline_);
      if (Clock::now() >= deadline) {
        CloseSocket();
        break;
      }
      co_await WaitOn(watchdog_, deadline);
    }
    watchdogDone_ = true;
    done_.cancel();
  }

  // ---- writing ----

  struct Control {
    std::uint8_t opcode;
    std::string payload;
  };

  // One outgoing frame: its header, and its payload either copied into
  // the linear buffer or referenced.
  struct Piece {
    std::size_t offset;  // into linear
    std::size_t length;
    const char* external;  // payload not copied, or nullptr
  };

  void AddFrame(std::uint8_t opcode, std::string_view payload) {
    std::uint8_t header[10];
    std::size_t n = ws::EncodeFrameHeader(opcode, payload.size(), header);
    std::size_t offset = linear_.size();
    linear_.append(reinterpret_cast<const char*>(header), n);
    if (kIsTls<Stream> || payload.size() < kCopyBelow) {
      linear_.append(payload);
      pieces_.push_back({offset, n + payload.size(), nullptr});
    } else {
      pieces_.push_back({offset, n, nullptr});
      pieces_.push_back({0, payload.size(), payload.data()});
    }
    frameEnds_.push_back(pieces_.size());
  }

  void BuildBuffers(std::size_t firstPiece, std::size_t endPiece) {
    buffers_.clear();
    for (std::size_t i = firstPiece; i < endPiece; ++i) {
      const Piece& p = pieces_[i];
      if (p.external) {
        buffers_.emplace_back(p.external, p.length);
      } else if (!buffers_.empty() && i > firstPiece && !pieces_[i - 1].external) {
        // adjacent in the linear buffer: extend the previous buffer
        buffers_.back() =
            asio::const_buffer(buffers_.back().data(), buffers_.back().size() + p.length);
      } else {
        buffers_.emplace_back(linear_.data() + p.offset, p.length);
      }
    }
  }

  asio::awaitable<bool> Send(std::size_t firstPiece, std::size_t endPiece) {
    BuildBuffers(firstPiece, endPiece);
    writeDeadline_ = Clock::now() + settings_.writeWait;
    if (writeDeadline_ < watchdog_.expiry()) watchdog_.cancel();
    error_code ec;
    co_await asio::async_write(stream_, buffers_, asio::redirect_error(asio::use_awaitable, ec));
    writeDeadline_ = Clock::time_point::max();
    co_return !ec;
  }

  asio::awaitable<void> WriteLoop() {
    auto self = shared_from_this();
    Clock::time_point nextPing = Clock::now() + settings_.pingPeriod;
    std::vector<Message> batch;
    for (;;) {
      notified_.store(false, std::memory_order_release);
      bool closeAfter = false;
      batch.clear();
      {
        std::lock_guard lock(mutex_);
        while (!queue_.empty()) {
          Message m = std::move(queue_.front());
          queue_.pop_front();
          if (!m) {
            closeAfter = true;
            break;
          }
          batch.push_back(std::move(m));
        }
      }
      if (Clock::now() >= nextPing) {
        control_.push_back({ws::kPing, {}});
        nextPing = Clock::now() + settings_.pingPeriod;
      }
      if (batch.empty() && control_.empty() && !closeAfter) {
        if (writerStop_) break;
        co_await WaitOn(writerWake_, nextPing);
        continue;
      }

      linear_.clear();
      pieces_.clear();
      frameEnds_.clear();
      bool closing = false;
      std::string closePayload;
      for (Control& c : control_) {
        if (c.opcode == ws::kClose) {
          if (!closing) closePayload = std::move(c.payload);
          closing = true;
          continue;
        }
        AddFrame(c.opcode, c.payload);
      }
      control_.clear();
      if (!closing)
        for (const Message& m : batch) AddFrame(ws::kText, *m);
      if (closing || closeAfter) AddFrame(ws::kClose, closePayload);

      bool ok = true;
      if (settings_.batchWrites) {
        ok = co_await Send(0, pieces_.size());
      } else {
        std::size_t start = 0;
        for (std::size_t end : frameEnds_) {
          if (!(ok = co_await Send(start, end))) break;
          start = end;
        }
      }
      batch.clear();
      if (!ok) {
        CloseSocket();
        break;
      }
      if (closing || closeAfter) {
        closeSent_ = true;
        break;
      }
    }
    writerDone_ = true;
    done_.cancel();
  }

  Stream& stream_;
  Hub& hub_;
  const HubSettings settings_;
  asio::any_io_executor executor_;

  // Shared with other threads, under mutex_.
  mutable std::mutex mutex_;
  std::deque<Message> queue_;  // nullptr stands for the close frame
  bool ended_ = false;
  bool closeQueued_ = false;
  bool dropLogged_ = false;
  std::atomic<bool> notified_{false};

  // Strand only.
  asio::steady_timer writerWake_, readerWake_, handlerWake_, watchdog_, done_;
  asio::cancellation_signal endedSignal_;  // cancels the running handler's calls
  std::deque<Control> control_;
  std::deque<std::string> inbound_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  bool readerDone_ = false, handlerDone_ = false, writerStop_ = false, writerDone_ = false;
  bool watchdogStop_ = false, watchdogDone_ = false, closeSent_ = false;
  std::string linear_;
  std::vector<Piece> pieces_;
  std::vector<std::size_t> frameEnds_;
  std::vector<asio::const_buffer> buffers_;
};

}  // namespace

template <class Stream>
asio::awaitable<void> RunWebSocketSession(Stream& stream, std::string leftover,
                                          common::http::Request request,
                                          std::string_view subprotocol, Hub& hub) {
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<WsSession<Stream>>(stream, std::move(request), hub, executor);
  co_await session->Run(std::move(leftover), subprotocol);
}

template asio::awaitable<void> RunWebSocketSession<asio::ip::tcp::socket>(asio::ip::tcp::socket&,
                                                                          std::string,
                                                                          common::http::Request,
                                                                          std::string_view, Hub&);
template asio::awaitable<void> RunWebSocketSession<TlsStream>(TlsStream&, std::string,
                                                              common::http::Request,
                                                              std::string_view, Hub&);

}  // namespace integratedServer
