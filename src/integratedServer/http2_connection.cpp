#include "integratedServer/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/helpers.hpp"
#include "common/text.hpp"
#include "common/tls.hpp"
#include "integratedServer/request_model.hpp"
#include "integratedServer/server_metrics.hpp"

namespace integratedServer {
namespace {

namespace asio = boost::asio;
using common::http::Request;
using common::http::Response;

using Clock = asio::steady_timer::clock_type;

// Handlers still running on one connection (answered or reset streams
// included); past this, reading pauses until some finish.
constexpr std::size_t kMaxRunningHandlers = 2 * kHttp2MaxConcurrentStreams;
// Output gathered into one write.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;
constexpr std::size_t kReadBufferBytes = 16 * 1024;

// What SETTINGS_MAX_HEADER_LIST_SIZE adds to each field's name and value.
constexpr std::size_t kHeaderFieldOverhead = 32;

// The stream limit nghttp2 itself is given. It answers a stream beyond
// its limit with a connection error (GOAWAY PROTOCOL_ERROR), where RFC 9113
// 5.1.2 asks for a stream error; so it is given this higher limit, which
// only bounds the refused streams whose RST_STREAM is not sent yet, and the
// client is told kHttp2MaxConcurrentStreams (SetAdvertisedStreamLimit).
constexpr uint32_t kNghttp2StreamLimit = 2 * kHttp2MaxConcurrentStreams;

// Flood limits of nghttp2, set explicitly rather than left to the
// library's version. Beyond each, nghttp2 ends the connection.
constexpr std::size_t kMaxQueuedAcks = 1000;     // PING and SETTINGS acknowledgements not yet sent
constexpr std::size_t kMaxSettingsEntries = 32;  // in one SETTINGS frame
// RST_STREAM frames from the client: a burst, then so many a second
// (against "rapid reset": streams opened and cancelled at once).
constexpr uint64_t kResetBurst = 1000;
constexpr uint64_t kResetsPerSecond = 33;
// CONTINUATION frames after one HEADERS frame: enough for a header block
// of kHttp2MaxHeaderListBytes in frames of the default 16 KiB.
constexpr std::size_t kMaxContinuations = kHttp2MaxHeaderListBytes / (16 * 1024);

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// One request stream, from its first HEADERS frame until nghttp2 closes it
// or its time limit resets it.
struct Stream {
  Request request;
  std::string authority;
  std::vector<std::string> cookies;
  // Header fields held, as kHttp2MaxHeaderListBytes counts them; they count
  // against the connection's total until the stream closes or, once
  // dispatched, its handler finishes.
  std::size_t headerBytes = 0;
  // When the stream is reset unless it moves on: its head, its body and its
  // answer each have a limit; none while its handler runs.
  Clock::time_point due = Clock::time_point::max();
  TimeLimit dueFor = TimeLimit::kHttp2StreamHead;  // which limit `due` is
  bool refused = false;     // body over the limit: answered 413 without the handler
  bool badTarget = false;   // a malformed ":path": answered 400 without the handler
  bool dispatched = false;  // the handler has the request
  bool head = false;
  std::string responseBody;  // the answer's body while it is sent
  std::size_t responseSent = 0;
};

// Header fields HTTP/2 forbids in responses.
bool ConnectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade" || lowerName == "te";
}

nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// The GOAWAY error code for a failure of nghttp2_session_mem_recv.
uint32_t GoAwayCode(ssize_t failure) {
  switch (failure) {
    case NGHTTP2_ERR_FLOODED:  // acknowledgements piling up (kMaxQueuedAcks)
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
      return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_NOMEM:
    case NGHTTP2_ERR_CALLBACK_FAILURE:
      return NGHTTP2_INTERNAL_ERROR;
    default:  // NGHTTP2_ERR_BAD_CLIENT_MAGIC (not HTTP/2 at all) among them
      return NGHTTP2_PROTOCOL_ERROR;
  }
}

// Puts `limit` as SETTINGS_MAX_CONCURRENT_STREAMS into the SETTINGS frame
// at the start of `frames` (see kNghttp2StreamLimit).
void SetAdvertisedStreamLimit(std::string& frames, uint32_t limit) {
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(frames[i]); };
  constexpr std::size_t kFrameHeader = 9, kEntry = 6;
  if (frames.size() < kFrameHeader || byte(3) != NGHTTP2_SETTINGS) return;
  const std::size_t end = std::min(
      frames.size(), kFrameHeader + ((std::size_t{byte(0)} << 16) | (byte(1) << 8) | byte(2)));
  for (std::size_t at = kFrameHeader; at + kEntry <= end; at += kEntry) {
    if (((byte(at) << 8) | byte(at + 1)) != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (int i = 0; i < 4; ++i) frames[at + 2 + i] = static_cast<char>(limit >> (24 - 8 * i));
  }
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor strand, Dispatch dispatch, asio::ip::tcp::endpoint remote,
             Http2Timeouts timeouts)
      : strand_(strand),
        dispatch_(std::move(dispatch)),
        remote_(remote),
        writerWake_(strand),
        readerWake_(strand),
        timer_(strand),
        timeouts_(timeouts) {}

  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::any_io_executor Executor() const { return strand_; }

  // The server stops: GOAWAY as a notice now, the final one a round trip
  // later (WatchLoop).
  void Drain() {
    if (closed_ || session_ == nullptr || draining_) return;
    draining_ = true;
    nghttp2_submit_shutdown_notice(session_);
    goAwayDue_ = Clock::now() + kHttp2GoAwayNotice;
    Watch(goAwayDue_);
    WakeWriter();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Creates the protocol state and queues our SETTINGS.
  bool Init() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_max_outbound_ack(option, kMaxQueuedAcks);
    nghttp2_option_set_max_settings(option, kMaxSettingsEntries);
    nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
    nghttp2_option_set_max_continuations(option, kMaxContinuations);
    // Closed streams would otherwise be kept for priorities, as many as
    // nghttp2's stream limit.
    nghttp2_option_set_no_closed_streams(option, 1);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    // The client sees kHttp2MaxConcurrentStreams (SetAdvertisedStreamLimit).
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kNghttp2StreamLimit},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kHttp2MaxHeaderListBytes)},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // Reads and writes until the connection is over. The stream is not
  // touched after this returns.
  asio::awaitable<void> Run(TlsStream& stream) {
    using namespace asio::experimental::awaitable_operators;
    try {
      co_await (ReadLoop(stream) || WriteLoop(stream) || WatchLoop());
    } catch (...) {
    }
    closed_ = true;
    writerWake_.cancel();
    readerWake_.cancel();
  }

 private:
  static Connection& Self(void* user) { return *static_cast<Connection*>(user); }

  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void WakeWriter() { writerWake_.cancel(); }

  // Makes WatchLoop look again by `due` at the latest.
  void Watch(Clock::time_point due) {
    if (due >= watchDue_) return;
    watchDue_ = due;
    timer_.cancel();
  }

  void SetDue(Stream& stream, Clock::time_point due, TimeLimit limit) {
    stream.due = due;
    stream.dueFor = limit;
    Watch(due);
  }

  // Drops a stream's state; its header fields no longer count unless its
  // handler has them.
  void Forget(std::unordered_map<int32_t, std::unique_ptr<Stream>>::iterator it) {
    if (!it->second->dispatched) headerBytes_ -= it->second->headerBytes;
    streams_.erase(it);
  }

  static bool Cancelled(asio::cancellation_state state) {
    return state.cancelled() != asio::cancellation_type::none;
  }

  asio::awaitable<void> ReadLoop(TlsStream& stream) {
    std::array<uint8_t, kReadBufferBytes> buffer;
    for (;;) {
      if (running_ >= kMaxRunningHandlers || !nghttp2_session_want_read(session_)) {
        // Woken when a handler finishes; the writer ends the connection
        // when nghttp2 wants neither to read nor to write.
        readerWake_.expires_at(asio::steady_timer::time_point::max());
        co_await readerWake_.async_wait(kAsTuple);
        if (closed_ || Cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        continue;
      }
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kAsTuple);
      if (ec) co_return;
      lastRead_ = Clock::now();  // the callbacks' "now"
      ssize_t rv = nghttp2_session_mem_recv(session_, buffer.data(), n);
      if (rv < 0) {
        // Not HTTP/2, a flood, or a failure of our own: say goodbye and end.
        // (Where nghttp2 has said goodbye already, its code stands.)
        nghttp2_session_terminate_session(session_, GoAwayCode(rv));
      }
      WakeWriter();
    }
  }

  // Ends what has stalled, at the time limits: resets the streams past
  // theirs; says goodbye (GOAWAY, NO_ERROR) when that leaves no stream
  // open and no handler running, or when the connection has had neither
  // for the idle limit (the writer then ends the connection); sends a
  // stop's final GOAWAY (the writer ends the connection once the streams
  // it names are answered); and ends the connection at once, completing,
  // when a write to the socket has taken longer than its limit. Otherwise
  // never completes.
  asio::awaitable<void> WatchLoop() {
    bool goingAway = false;
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (writeDue_ <= now) {  // the client takes nothing: no goodbye can reach it
        TimeLimitPassed(TimeLimit::kHttp2SocketWrite);
        co_return;
      }
      Clock::time_point next = writeDue_;
      bool reset = false;
      for (auto it = streams_.begin(); it != streams_.end();) {
        if (it->second->due > now) {
          next = std::min(next, it->second->due);
          ++it;
          continue;
        }
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, it->first, NGHTTP2_CANCEL);
        TimeLimitPassed(it->second->dueFor);
        Forget(it++);
        reset = true;
      }
      if (goAwayDue_ <= now) {
        goAwayDue_ = Clock::time_point::max();
        if (!goingAway) {
          goingAway = true;
          nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                                nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                                nullptr, 0);
        }
      } else {
        next = std::min(next, goAwayDue_);
      }
      if (!goingAway) {
        const bool busy = !streams_.empty() || running_ > 0;
        if (busy) lastRead_ = now;
        if ((reset && !busy) || now - lastRead_ >= timeouts_.idle) {
          if (!reset || busy) TimeLimitPassed(TimeLimit::kHttp2Idle);
          goingAway = true;
          nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        } else {
          next = std::min(next, lastRead_ + timeouts_.idle);
        }
      }
      if (reset || goingAway) WakeWriter();
      watchDue_ = next;
      timer_.expires_at(next);
      co_await timer_.async_wait(kAsTuple);
      if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    }
  }

  asio::awaitable<void> WriteLoop(TlsStream& stream) {
    std::string out;
    bool settingsSent = false;
    for (;;) {
      out.clear();
      while (out.size() < kWriteBatchBytes) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) co_return;
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!settingsSent && !out.empty()) {
        SetAdvertisedStreamLimit(out, kHttp2MaxConcurrentStreams);  // nghttp2 sends ours first
        settingsSent = true;
      }
      if (out.empty()) {
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))
          co_return;
        writerWake_.expires_at(asio::steady_timer::time_point::max());
        co_await writerWake_.async_wait(kAsTuple);
        if (Cancelled(co_await asio::this_coro::cancellation_state)) co_return;
        continue;
      }
      writeDue_ = Clock::now() + timeouts_.answerWrite;
      Watch(writeDue_);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kAsTuple);
      writeDue_ = Clock::time_point::max();
      if (ec) co_return;
    }
  }

  // Runs the handler of one request on the connection's strand and sends
  // its answer, unless the stream or the connection is gone by then.
  static asio::awaitable<void> Handle(std::shared_ptr<Connection> self, Request request, int32_t id,
                                      std::size_t headerBytes) {
    // Never run the handler inside nghttp2's callbacks.
    co_await asio::post(self->strand_, asio::use_awaitable);
    Response response;
    try {
      response = co_await self->dispatch_(request);
    } catch (...) {
      response = common::http::TextResponse(500, std::string(common::http::StatusText(500)));
    }
    request = Request();
    self->headerBytes_ -= headerBytes;
    if (self->running_-- == kMaxRunningHandlers) self->readerWake_.cancel();
    if (!self->closed_ && self->Find(id) != nullptr) self->Submit(id, std::move(response));
  }

  void StartHandler(int32_t id, Stream& stream) {
    if (stream.dispatched) return;
    stream.dispatched = true;
    stream.head = stream.request.method == "HEAD";
    ++running_;
    asio::co_spawn(strand_,
                   Handle(shared_from_this(), std::move(stream.request), id, stream.headerBytes),
                   asio::detached);
  }

  // The body is over the limit: the rest of it is read and dropped, and the
  // request is answered 413 once the client has finished sending. (An
  // answer before that makes nghttp2 reset the stream, and some clients,
  // libcurl 7.88 among them, then lose the answer.)
  void Refuse(Stream& stream) {
    stream.refused = true;
    stream.request.body = std::string();
  }

  // Queues HEADERS (+DATA) of an answer.
  void Submit(int32_t id, Response response) {
    Stream* stream = Find(id);
    if (stream == nullptr) return;
    CompleteResponseHeaders(response);
    const int status = response.status;
    const bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
    const bool sendBody = bodyAllowed && !stream->head && !response.body.empty();

    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(response.headers.Fields().size() + 2);
    fields.emplace_back(":status", std::to_string(status));
    bool handlerLength = false;
    for (const auto& field : response.headers.Fields()) {
      std::string name = common::ToLowerAscii(field.name);
      if (name.empty() || name[0] == ':' || ConnectionSpecific(name)) continue;
      if (name == "content-length") {
        // Our own count below is the one that matches the body; a HEAD
        // answer without a body keeps the handler's.
        if (!(stream->head && response.body.empty())) continue;
        handlerLength = true;
      }
      fields.emplace_back(std::move(name), field.value);
    }
    if (bodyAllowed && !handlerLength)
      fields.emplace_back("content-length", std::to_string(response.body.size()));

    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) nva.push_back(MakeNv(name, value));

    nghttp2_data_provider provider{};
    provider.read_callback = ReadBody;
    if (sendBody) {
      stream->responseBody = std::move(response.body);
      stream->responseSent = 0;
    }
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), sendBody ? &provider : nullptr);
    SetDue(*stream, Clock::now() + timeouts_.answerWrite, TimeLimit::kHttp2AnswerWrite);
    WakeWriter();
  }

  // nghttp2 callbacks. They never throw: a failure ends the connection.

  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    Stream* stream = Self(user).Find(id);
    if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t left = stream->responseBody.size() - stream->responseSent;
    std::size_t n = std::min(left, length);
    std::memcpy(buf, stream->responseBody.data() + stream->responseSent, n);
    stream->responseSent += n;
    if (stream->responseSent == stream->responseBody.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream->responseBody = std::string();
      stream->responseSent = 0;
    }
    return static_cast<ssize_t>(n);
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) try {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Connection& self = Self(user);
    const int32_t id = frame->hd.stream_id;
    if (self.streams_.size() >= kHttp2MaxConcurrentStreams) {
      // Refused; nghttp2 then skips the header block (its own reset, with
      // INTERNAL_ERROR, gives way to this one).
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    auto stream = std::make_unique<Stream>();
    stream->request.version = "HTTP/2.0";
    stream->request.remote = self.remote_;
    self.SetDue(*stream, self.lastRead_ + self.timeouts_.requestHead, TimeLimit::kHttp2StreamHead);
    self.streams_[id] = std::move(stream);
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* rawName,
                      size_t nameLength, const uint8_t* rawValue, size_t valueLength, uint8_t,
                      void* user) try {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Connection& self = Self(user);
    Stream* stream = self.Find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    // nghttp2 bounds a name or a value to 64 KiB, so `size` can't wrap;
    // headerBytes and headerBytes_ never pass their limits: no wrap below.
    const std::size_t size = nameLength + valueLength + kHeaderFieldOverhead;
    if (size > kHttp2MaxHeaderListBytes - stream->headerBytes)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // this request: reset
    if (size > kHttp2MaxHeaderBytesPerConnection - self.headerBytes_) {
      // Header fields held beyond reason: the connection ends, and nghttp2
      // decodes nothing more.
      nghttp2_session_terminate_session(self.session_, NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_PAUSE;
    }
    stream->headerBytes += size;
    self.headerBytes_ += size;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not kept
    std::string_view name(reinterpret_cast<const char*>(rawName), nameLength);
    std::string value(reinterpret_cast<const char*>(rawValue), valueLength);
    Request& request = stream->request;
    if (name == ":method") {
      request.method = std::move(value);
    } else if (name == ":path") {
      // Decoded as over HTTP/1.1; a malformed path is answered 400.
      stream->badTarget = !SetTarget(value, request);
    } else if (name == ":authority") {
      stream->authority = std::move(value);
    } else if (name == "cookie") {
      stream->cookies.push_back(std::move(value));
    } else if (name.empty() || name[0] != ':') {
      request.headers.Add(std::string(name), std::move(value));
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length,
                         void* user) try {
    Connection& self = Self(user);
    Stream* stream = self.Find(id);
    if (stream == nullptr || stream->refused || stream->dispatched) return 0;
    std::string& body = stream->request.body;
    // body.size() <= the limit always holds: no wrap.
    if (length > common::kMaxRequestBodyBytes - body.size()) {
      self.Refuse(*stream);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) try {
    Connection& self = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    const int32_t id = frame->hd.stream_id;
    Stream* stream = self.Find(id);
    if (stream == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        self.SetDue(*stream, self.lastRead_ + self.timeouts_.requestBody,
                    TimeLimit::kHttp2StreamBody);
      CompleteHeaders(*stream);
      std::optional<std::string_view> length = stream->request.headers.Find("content-length");
      unsigned long long declared = 0;
      if (length) {
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
        // A length too big for 64 bits is over the limit too.
        if (ec == std::errc::result_out_of_range ||
            (ec == std::errc() && declared > common::kMaxRequestBodyBytes))
          self.Refuse(*stream);
      }
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      stream->due = Clock::time_point::max();  // until the answer is ready
      if (stream->refused) {
        self.Submit(id,
                    common::http::TextResponse(413, std::string(common::http::StatusText(413))));
      } else if (stream->badTarget) {
        self.Submit(id, common::http::TextResponse(400, "400 Bad Request"));  // as over HTTP/1.1
      } else {
        self.StartHandler(id, *stream);
      }
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  // ":authority" becomes "Host"; split cookie fields become one.
  static void CompleteHeaders(Stream& stream) {
    common::http::Headers& headers = stream.request.headers;
    if (!stream.authority.empty()) headers.Set("host", std::move(stream.authority));
    if (!stream.cookies.empty()) {
      std::string joined;
      for (const std::string& cookie : stream.cookies) {
        if (!joined.empty()) joined += "; ";
        joined += cookie;
      }
      headers.Add("cookie", std::move(joined));
      stream.cookies.clear();
    }
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Connection& self = Self(user);
    auto it = self.streams_.find(id);
    if (it != self.streams_.end()) self.Forget(it);
    return 0;
  }

  asio::any_io_executor strand_;
  Dispatch dispatch_;
  asio::ip::tcp::endpoint remote_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  asio::steady_timer writerWake_;
  asio::steady_timer readerWake_;
  asio::steady_timer timer_;  // WatchLoop's
  Http2Timeouts timeouts_;
  // When the last bytes arrived, or WatchLoop last saw the connection busy.
  Clock::time_point lastRead_ = Clock::now();
  // When WatchLoop looks next, and when the pending socket write is late.
  Clock::time_point watchDue_ = Clock::time_point::max();
  Clock::time_point writeDue_ = Clock::time_point::max();
  // A stop's final GOAWAY is due (after its notice).
  Clock::time_point goAwayDue_ = Clock::time_point::max();
  bool draining_ = false;
  // Header fields held by streams and running handlers, as Stream::headerBytes.
  std::size_t headerBytes_ = 0;
  std::size_t running_ = 0;
  bool closed_ = false;
};

asio::awaitable<void> RunConnection(std::shared_ptr<Connection> connection, TlsStream& stream,
                                    ConnectionStop* stop) {
  try {
    if (!connection->Init()) co_return;
    // The server's stop: GOAWAY on the connection's strand; when the time
    // is up, the socket closed (on this strand, which the connection's
    // runs within).
    auto drain = [connection] {
      asio::post(connection->Executor(), [connection] { connection->Drain(); });
    };
    ConnectionStop::Scope scope(stop, {.drain = [drain](Clock::time_point) { drain(); },
                                       .force =
                                           [&stream] {
                                             boost::system::error_code ignored;
                                             stream.next_layer().close(ignored);
                                           }});
    if (IsStopping(stop)) drain();
    asio::awaitable<void> run =
        asio::co_spawn(connection->Executor(), connection->Run(stream), asio::use_awaitable);
    co_await std::move(run);
  } catch (...) {
  }
}

asio::awaitable<void> Nothing() {
  co_return;
}

}  // namespace

asio::awaitable<void> ServeHttp2(TlsStream& stream, asio::ip::tcp::endpoint remote,
                                 Dispatch dispatch, Http2Timeouts timeouts, ConnectionStop* stop) {
  try {
    auto connection = std::make_shared<Connection>(asio::make_strand(stream.get_executor()),
                                                   std::move(dispatch), remote, timeouts);
    return RunConnection(std::move(connection), stream, stop);
  } catch (...) {
    return Nothing();
  }
}

std::string NegotiatedProtocol(const TlsStream& stream) {
  return common::tls::NegotiatedAlpn(const_cast<TlsStream&>(stream).native_handle());
}

}  // namespace integratedServer
