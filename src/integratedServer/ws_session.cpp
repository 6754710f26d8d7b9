#include "integratedServer/ws_session.hpp"

#include <fmt/format.h>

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
#include <exception>
#include <memory>
#include <utility>

#include "integratedServer/fault.hpp"
#include "integratedServer/server_metrics.hpp"
#include "integratedServer/tls_stream.hpp"
#include "integratedServer/websocket_protocol.hpp"
#include "integratedServer/ws_reader.hpp"
#include "integratedServer/ws_writer.hpp"
#include "logger/logger.hpp"

namespace integratedServer {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// How long a session that sent its close frame waits for the peer to hang up.
constexpr auto kLinger = std::chrono::seconds(2);

// The close code of a session the server's stop ends.
constexpr std::uint16_t kGoingAway = 1001;

// What a readable plain socket is read into: one buffer per thread, shared
// by all the sessions the thread serves.
constexpr std::size_t kThreadReadBuffer = 64 * 1024;

// A stream's own asynchronous reads (TLS) go into a buffer of the session.
constexpr std::size_t kStreamReadBuffer = 4096;

std::uint8_t* ThreadReadBuffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kThreadReadBuffer]);
  return buffer.get();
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

// One session: the writer (ws_writer.hpp: the queue, frames out, the only
// part other threads touch), the input (ws_reader.hpp: frames in), one
// timer, and the handler that hands messages to the feature one at a
// time. Everything here but the writer's shared part runs on the
// connection's strand.
template <class Stream>
class WsSession final : public Session {
 public:
  // A plain TCP socket is read when it is readable, with a non-blocking
  // call into the thread's buffer; any other stream (TLS) through its own
  // asynchronous reads.
  static constexpr bool kPlain = std::is_same_v<Stream, asio::ip::tcp::socket>;

  WsSession(Stream& stream, common::http::Request request, Hub& hub, ConnectionStop* stop)
      : Session(std::move(request)),
        stream_(stream),
        hub_(hub),
        stop_(stop),
        settings_(hub.Settings()),
        feature_(hub.Bind(Request())),
        metrics_(feature_ && feature_->metrics ? *feature_->metrics : SessionMetrics::Of("none")),
        executor_(stream.get_executor()),
        writer_(stream, *this, settings_),
        input_(settings_.maxMessageSize, settings_.inboundQueueSize),
        timer_(executor_) {}

  // ---- Session: any thread ----

  WriteResult Write(const Message& message) override {
    WriteResult result = writer_.Write(message);
    metrics_.Wrote(result);
    return result;
  }
  void Close() override { writer_.QueueClose(); }
  bool Closing() const override { return writer_.Closing(); }
  asio::any_io_executor Executor() override { return executor_; }

  // ---- Session: the strand ----

  AuthDeadline StopAuthDeadline() override {
    AuthDeadline was = authState_;
    if (was == AuthDeadline::kRunning) authState_ = AuthDeadline::kStopped;
    return was;
  }

  // The whole session, in its phases (Phase).
  static asio::awaitable<void> Run(std::shared_ptr<WsSession> self, std::string leftover,
                                   std::string_view subprotocol) {
    // The server's stop: a close with 1001 at the session's point of the
    // window; when the time is up, the socket closed.
    WsSession* session = self.get();
    ConnectionStop::Scope stopScope(
        self->stop_, {.drain = [session](Clock::time_point at) { session->GoAwayAt(at); },
                      .force = [session] { session->ForceClose(); }});
    if (self->stop_) {
      self->stop_->MarkWebSocket();
      if (self->stop_->Stopping()) self->GoAwayAt(self->stop_->CloseAt());
    }
    if (!co_await self->Upgrade(subprotocol)) co_return;
    auto open = self->metrics_.Open(!kPlain);
    self->phase_ = Phase::kOpen;
    self->readDeadline_ = Clock::now() + self->settings_.pongWait;
    self->nextPing_ = Clock::now() + self->settings_.pingPeriod;
    // Until the feature stops it, the session has not authenticated; the
    // timer waits for the deadline only when the feature declared one.
    if (self->feature_) {
      self->authState_ = AuthDeadline::kRunning;
      if (self->feature_->authDeadline.count() > 0)
        self->authAt_ = Clock::now() + self->feature_->authDeadline;
    }
    bool connected = self->Connect();
    // The writer starts after the connect callback: what it wrote waits in
    // the queue (and meets its bound) until now.
    self->Guard("writer", [&] { self->writer_.Start(self->NativeSocket()); });
    self->ArmTimer();
    if (connected) {
      self->Guard("reader", [&] {
        auto* data = reinterpret_cast<std::uint8_t*>(leftover.data());
        self->input_.Take(data, leftover.size(), self->OnControl());
        self->Pump();
      });
      while (!self->input_.Ended()) co_await self->Sleep();
    }
    self->input_.End();

    // Ending: nothing more is written but the last control frames (a close
    // answer); the handler's outside calls are cancelled.
    self->phase_ = Phase::kEnding;
    self->writer_.Stop();
    self->endedSignal_.emit(asio::cancellation_type::terminal);
    self->Guard("writer", [&] { self->writer_.Flush(); });
    while (!self->writer_.Settled()) co_await self->Sleep();
    if (self->writer_.CloseSent()) co_await self->Linger();
    self->writer_.CloseSocket();
    while (!self->writer_.SocketClosed()) co_await self->Sleep();

    // Closed: the messages already received are handled, then the
    // disconnect callback.
    self->phase_ = Phase::kClosed;
    self->Guard("handler", [&] { self->Pump(); });
    while (self->handlerRunning_) co_await self->Sleep();
    self->phase_ = Phase::kDone;
    self->timer_.cancel();
    co_await self->hub_.Disconnect(self, self->feature_);
  }

  // ---- for the writer ----

  const SessionMetrics& Metrics() const { return metrics_; }

  std::shared_ptr<WsSession> Self() {
    return std::static_pointer_cast<WsSession>(shared_from_this());
  }

  bool OnStrand() const {
    const Strand* strand = executor_.target<Strand>();
    return strand && strand->running_in_this_thread();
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
    writer_.CloseSocket();
    pumping_ = false;
    input_.End();
    WakeRun();
  }

  // An asynchronous write started: it must end by `limit`.
  void WriteWaits(Clock::time_point limit) {
    writeDeadline_ = limit;
    if (writeDeadline_ < timerAt_) ArmTimer();
  }

  // A write ended or the writer closed: reading goes on (it waits while a
  // write does), and the session's end may proceed.
  void WriterMoved() {
    if (!writer_.Writing()) writeDeadline_ = Clock::time_point::max();
    if (!input_.Ended()) Pump();
    WakeRun();
  }

  // The server stops: the session closes with 1001 at `at` (GoAway).
  void GoAwayAt(Clock::time_point at) {
    goAwayAt_ = at;
    if (phase_ == Phase::kOpen) ArmTimer();
  }

  // The server's stop is out of time: the socket closes now.
  void ForceClose() {
    Guard("stop", [&] { writer_.CloseSocket(); });
    WakeRun();
  }

  // Resumes Run if it waits; it re-checks what it waits for.
  void WakeRun() {
    if (!sleeper_) return;
    asio::post(executor_, [resume = std::move(sleeper_)] { (*resume)(); });
  }

 private:
  // Where the session is. Each phase begins in Run.
  enum class Phase {
    kUpgrade,  // the 101 answer is being written
    kOpen,     // reading, handling, writing, pinging
    kEnding,   // the input has ended: the last control frames, the linger
    kClosed,   // the socket is closed: the messages received are handled
    kDone,     // the disconnect callback; the timer is stopped
  };

  // Writes the 101 answer within the write limit. False: the session is over.
  asio::awaitable<bool> Upgrade(std::string_view subprotocol) {
    std::string answer = ws::UpgradeResponse(Request(), subprotocol);
    writeDeadline_ = Clock::now() + settings_.writeWait;
    ArmTimer();
    error_code ec;
    co_await asio::async_write(stream_, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, ec));
    writeDeadline_ = Clock::time_point::max();
    if (!ec) co_return true;
    phase_ = Phase::kDone;
    timer_.cancel();
    writer_.Stop();
    co_return false;
  }

  bool Connect() {
    try {
      hub_.Connect(Self(), feature_);
      return true;
    } catch (const std::exception& e) {
      ReportFault("WebSocket connect " + Request().path, e.what());
    } catch (...) {
      ReportFault("WebSocket connect " + Request().path, "unknown fault");
    }
    return false;
  }

  socketio::Native NativeSocket() {
    return boost::beast::get_lowest_layer(stream_).native_handle();
  }

  // ---- waiting in Run ----

  // Suspends Run until WakeRun; the caller re-checks its condition.
  auto Sleep() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          sleeper_ = std::make_unique<ResumeWith<decltype(handler)>>(std::move(handler));
        },
        asio::use_awaitable);
  }

  // ---- reading ----

  // What a control frame asks of the session.
  auto OnControl() {
    return [this](const ws::FrameInput::Event& event) {
      switch (event.kind) {
        case ws::FrameInput::Kind::kPing:
          writer_.QueuePong(event.payload);
          break;
        case ws::FrameInput::Kind::kPong:
          readDeadline_ = Clock::now() + settings_.pongWait;
          break;
        case ws::FrameInput::Kind::kClose:
          writer_.QueueCloseFrame(event.code ? ws::ClosePayload(event.code) : std::string());
          break;
        case ws::FrameInput::Kind::kFail:
          writer_.QueueCloseFrame(ws::ClosePayload(event.code));
          break;
        default:
          break;
      }
    };
  }

  // Moves the session on: parses bytes kept from earlier reads, hands the
  // next message to the handler, and keeps a read pending while there is
  // room for messages and no write waits for the socket (a peer that reads
  // nothing is read no further). Safe to re-enter (a handler may finish
  // inline): the inner call asks the outer one for another round.
  void Pump() {
    if (pumping_) {
      pumpAgain_ = true;
      return;
    }
    pumping_ = true;
    do {
      pumpAgain_ = false;
      if (!input_.Ended() && handlerFailed_) EndInput();
      input_.Resume(OnControl());
      StartHandler();
      if (!input_.Ended() && !input_.Paused() && !readPending_ && !writer_.Writing()) StartRead();
    } while (pumpAgain_);
    pumping_ = false;
    if (writer_.ControlWaiting()) writer_.Flush();
    if (input_.Ended()) WakeRun();  // a close frame or a failure ended it
  }

  void EndInput() {
    input_.End();
    WakeRun();
  }

  void StartRead() {
    readPending_ = true;
    if constexpr (kPlain) {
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
    if (input_.Ended()) return;
    if (ec) return EndInput();
    std::uint8_t* buffer = ThreadReadBuffer();
    for (int round = 0; round < 4; ++round) {
      if (input_.Ended() || input_.Paused() || writer_.Writing()) break;
      std::size_t got = socketio::ReceiveSome(NativeSocket(), buffer, kThreadReadBuffer, ec);
      if (ec) return EndInput();
      if (got == 0) break;
      input_.Take(buffer, got, OnControl());
      if (got < kThreadReadBuffer) break;
    }
    Pump();
  }

  // Any other stream: its own read completed into the session's buffer.
  void OnRead(error_code ec, std::size_t n) {
    readPending_ = false;
    if (input_.Ended()) return;
    if (n > 0) input_.Take(readBuffer_.get(), n, OnControl());
    if (ec && !input_.Ended()) return EndInput();
    Pump();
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

  // ---- the handler ----

  // Hands the next message to the feature, as a coroutine of its own whose
  // outside calls (webhook, CGI) are cancelled when the session ends: a call
  // that never answers can't hold a departed session for ever. While the
  // session lives the calls wait as long as they take. A message received
  // before the end and handled after it waits for nobody: its calls are not
  // tied to the session, so the client's limit for such calls applies.
  void StartHandler() {
    std::string message;
    for (;;) {
      if (handlerRunning_ || handlerFailed_ || !input_.HasMessage()) return;
      bool wasPaused = input_.Paused();
      message = input_.TakeMessage();
      metrics_.received.Add();
      if (wasPaused) pumpAgain_ = true;  // reading may resume
      if (!HandleNow(message)) break;
    }
    handlerRunning_ = true;
    auto self = Self();
    auto done = [self](std::exception_ptr fault) {
      self->Guard("handler", [&] { self->HandlerDone(fault); });
    };
    if (phase_ >= Phase::kEnding)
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
      writer_.CloseSocket();
      handlerFailed_ = true;
      input_.DropMessages();
    }
    Pump();
    GoAway();
    WakeRun();
  }

  // The close that the server's stop asks for, once the handler that runs
  // (and the outside calls it awaits) has finished.
  void GoAway() {
    if (!goingAway_ || handlerRunning_) return;
    goingAway_ = false;
    writer_.QueueClose(kGoingAway);
  }

  // ---- time limits, pings and the authentication deadline ----

  // One timer: the next ping, the read limit (renewed by pongs), the
  // authentication deadline, the close of the server's stop and, while a
  // write waits for the socket, the write limit. A limit that passes closes
  // the socket, which ends the session.
  void ArmTimer() {
    if (phase_ == Phase::kDone) return;
    Clock::time_point at = std::min(readDeadline_, writeDeadline_);
    if (phase_ == Phase::kOpen) at = std::min({at, nextPing_, goAwayAt_});
    if (authState_ == AuthDeadline::kRunning) at = std::min(at, authAt_);
    timerAt_ = at;
    unsigned generation = ++timerGeneration_;
    timer_.expires_at(at);
    timer_.async_wait([self = Self(), generation](error_code) {
      self->Guard("timer", [&] { self->OnTimer(generation); });
    });
  }

  void OnTimer(unsigned generation) {
    if (generation != timerGeneration_ || phase_ == Phase::kDone) return;
    Clock::time_point now = Clock::now();
    if (now >= readDeadline_ || now >= writeDeadline_) {
      if (now >= writeDeadline_)
        TimeLimitPassed(TimeLimit::kWebSocketWrite);
      else if (phase_ == Phase::kOpen)  // not the linger after our close frame
        TimeLimitPassed(TimeLimit::kWebSocketRead);
      writer_.CloseSocket();
      WakeRun();
      return;
    }
    if (authState_ == AuthDeadline::kRunning && now >= authAt_) {
      authState_ = AuthDeadline::kExpired;
      TimeLimitPassed(TimeLimit::kWebSocketAuth);
      logger::OutputWebSocketLogf("Start connection closing. reason: [not auth] RemoteAddr: [{}]",
                                  common::http::FormatEndpoint(Request().remote));
      Write(MakeMessage(feature_->authTimeoutMessage));
      Close();
    }
    if (phase_ == Phase::kOpen && now >= nextPing_) {
      nextPing_ = now + settings_.pingPeriod;
      writer_.QueuePing();
    }
    if (phase_ == Phase::kOpen && now >= goAwayAt_) {
      goAwayAt_ = Clock::time_point::max();
      goingAway_ = true;
      GoAway();
    }
    ArmTimer();
  }

  Stream& stream_;
  Hub& hub_;
  ConnectionStop* stop_;  // the connection's part in the server's stop; may be null
  const HubSettings& settings_;
  const SessionFeature* feature_;  // chosen at the upgrade; null: none serves the session
  const SessionMetrics& metrics_;  // of its feature
  asio::any_io_executor executor_;
  ws::FrameWriter<Stream, WsSession> writer_;  // the only part other threads touch

  // The strand only.
  Phase phase_ = Phase::kUpgrade;
  ws::FrameInput input_;
  std::unique_ptr<std::uint8_t[]> readBuffer_;  // other streams than plain sockets
  bool readPending_ = false;
  bool pumping_ = false, pumpAgain_ = false;
  bool handlerRunning_ = false, handlerFailed_ = false;
  asio::cancellation_signal endedSignal_;  // cancels the running handler's calls
  std::unique_ptr<Resume> sleeper_;        // Run, while it sleeps
  asio::steady_timer timer_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Clock::time_point nextPing_ = Clock::time_point::max();
  Clock::time_point timerAt_ = Clock::time_point::max();
  unsigned timerGeneration_ = 0;
  AuthDeadline authState_ = AuthDeadline::kStopped;
  Clock::time_point authAt_ = Clock::time_point::max();
  // The server's stop: when the session is to close, and that its close
  // waits for the running handler.
  Clock::time_point goAwayAt_ = Clock::time_point::max();
  bool goingAway_ = false;
};

}  // namespace

template <class Stream>
asio::awaitable<void> RunWebSocketSession(Stream& stream, std::string leftover,
                                          common::http::Request request,
                                          std::string_view subprotocol, Hub& hub,
                                          ConnectionStop* stop) {
  auto session = std::make_shared<WsSession<Stream>>(stream, std::move(request), hub, stop);
  return WsSession<Stream>::Run(std::move(session), std::move(leftover), subprotocol);
}

template asio::awaitable<void> RunWebSocketSession<asio::ip::tcp::socket>(asio::ip::tcp::socket&,
                                                                          std::string,
                                                                          common::http::Request,
                                                                          std::string_view, Hub&,
                                                                          ConnectionStop*);
template asio::awaitable<void> RunWebSocketSession<TlsStream>(TlsStream&, std::string,
                                                              common::http::Request,
                                                              std::string_view, Hub&,
                                                              ConnectionStop*);

}  // namespace integratedServer
