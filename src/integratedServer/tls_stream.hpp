// A TLS stream over a TCP socket that drives OpenSSL on socket readiness.
//
// OpenSSL reads and writes the socket's descriptor itself (non-blocking);
// when it would block, the operation waits for the socket to become
// readable or writable (`async_wait`) and tries again. Nothing sits between
// the socket and OpenSSL, and OpenSSL's record buffers are released while
// they are empty (SSL_MODE_RELEASE_BUFFERS), so an idle connection holds
// no buffer at all: only the SSL object and its keys.
//
// The stream models Asio's AsyncReadStream and AsyncWriteStream (any
// completion token), and takes the calls of asio::ssl::stream that the
// server makes: async_handshake, async_shutdown, next_layer, lowest_layer,
// native_handle.
//
//   TlsStream stream(std::move(socket), context);
//   co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
//   std::size_t n = co_await stream.async_read_some(buffer, use_awaitable);
//
// Rules of use, as for asio::ssl::stream:
//   - Every operation and every call on the socket (close included) runs on
//     the stream's strand; at most one read and one write are pending at a
//     time (they may be pending together). The one exception is WriteNow,
//     which a writer may call from any thread while no write is pending and
//     the socket stays open; a lock of the stream keeps OpenSSL from being
//     called from two threads at once.
//   - Closing the socket completes pending operations with
//     operation_aborted; later operations fail with bad_descriptor and never
//     touch the (possibly reused) descriptor number.
//   - Reads take per-operation cancellation of any kind (nothing is lost:
//     a partial record stays inside OpenSSL); a handshake, write or
//     shutdown takes terminal cancellation only, since OpenSSL expects a
//     write that would block to be repeated.
//
// Errors as Asio's: eof for the peer's close_notify, stream_truncated for a
// TCP close without one, ssl-category codes for protocol failures.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace integratedServer {

class TlsStream {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = next_layer_type::executor_type;

  // `arg` makes the socket: a connected socket, an executor or an
  // execution context. The context gives the SSL object its settings.
  template <class Arg>
  TlsStream(Arg&& arg, boost::asio::ssl::context& context)
      : socket_(std::forward<Arg>(arg)), ssl_(NewSsl(context)) {}
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  const next_layer_type& next_layer() const noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  SSL* native_handle() noexcept { return ssl_; }

  // Completion: void(error_code).
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return Start<false>(HandshakeAction{type}, std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's. Completion: void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return Start<false>(ShutdownAction{}, std::forward<Token>(token));
  }

  // Reads into the first non-empty buffer: what one record holds, or more
  // when OpenSSL already has further records. Completion:
  // void(error_code, std::size_t).
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    ReadAction action;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        action.buffer = b;
        break;
      }
    }
    return Start<true>(action, std::forward<Token>(token));
  }

  // Writes the first non-empty buffer; when further buffers follow a small
  // first one, as much of the sequence as fits one record is copied
  // together, so that a header and its body go out as one record in one
  // system call. Completion: void(error_code, std::size_t).
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    WriteAction action;
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it != end) {
      action.chunk.data = boost::asio::const_buffer(*it);
      auto next = it;
      ++next;
      while (next != end && boost::asio::const_buffer(*next).size() == 0) ++next;
      if (next != end && action.chunk.data.size() < kGatherBytes) {
        // Copied into the thread's scratch; moved into the operation only
        // if it has to wait.
        char* scratch = Scratch();
        std::size_t used = 0;
        for (; it != end && used < kGatherBytes; ++it) {
          boost::asio::const_buffer b(*it);
          std::size_t n = std::min(b.size(), kGatherBytes - used);
          std::memcpy(scratch + used, b.data(), n);
          used += n;
        }
        action.chunk.data = boost::asio::const_buffer(scratch, used);
        action.chunk.scratch = true;
      }
    }
    return Start<true>(std::move(action), std::forward<Token>(token));
  }

  // Any thread (see the rules above): encrypts and sends what the socket
  // takes now of data[0, size), records as large as fit, without waiting.
  // Returns the bytes taken; when fewer than `size`, OpenSSL may hold a
  // record of the rest that the socket did not take whole, so the next
  // write must start with data[taken, size) (a copy will do). A failure
  // sets `ec`.
  std::size_t WriteNow(const char* data, std::size_t size, boost::system::error_code& ec);

  // The most bytes copied together from a gather write: one record.
  static constexpr std::size_t kGatherBytes = 16 * 1024;

 private:
  enum class Want { kDone, kRead, kWrite };

  // What one attempt came to: done (with `ec`), or wait for the socket.
  struct Step {
    Want want = Want::kDone;
    boost::system::error_code ec;
  };

  // The bytes of one write: the caller's buffer, or a copy (first in the
  // thread's scratch, then in `owned` once the operation has to wait).
  struct Chunk {
    boost::asio::const_buffer data;
    std::string owned;
    bool scratch = false;
    std::size_t written = 0;
  };

  struct HandshakeAction {
    boost::asio::ssl::stream_base::handshake_type type;
    Step operator()(TlsStream& s) { return s.Handshake(type); }
    std::size_t Bytes() const { return 0; }
  };
  struct ShutdownAction {
    Step operator()(TlsStream& s) { return s.Shutdown(); }
    std::size_t Bytes() const { return 0; }
  };
  struct ReadAction {
    boost::asio::mutable_buffer buffer;
    std::size_t got = 0;
    Step operator()(TlsStream& s) { return s.Read(buffer, got); }
    std::size_t Bytes() const { return got; }
    bool Empty() const { return buffer.size() == 0; }
  };
  struct WriteAction {
    Chunk chunk;
    Step operator()(TlsStream& s) { return s.Write(chunk); }
    std::size_t Bytes() const { return chunk.written; }
    bool Empty() const { return chunk.data.size() == 0; }
  };

  // One operation: attempts until OpenSSL is done, waiting for the socket
  // in between. A result reached without any wait is posted, never passed
  // to the handler from inside the initiating call.
  template <bool kWithSize, class Action>
  class Op {
   public:
    Op(TlsStream& stream, Action action) : stream_(stream), action_(std::move(action)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      switch (phase_) {
        case Phase::kStart:
          phase_ = Phase::kWaiting;
          if constexpr (std::is_same_v<Action, ReadAction>)
            self.reset_cancellation_state(boost::asio::enable_total_cancellation());
          if constexpr (kWithSize) {
            // Nothing to move: done at once, as for a socket.
            if (action_.Empty()) return Finish(self, {}, false);
          }
          break;
        case Phase::kWaiting:
          if (ec) return Finish(self, ec, true);
          break;
        case Phase::kPosted:
          return Complete(self, result_);
      }
      Step step;
      {
        std::lock_guard lock(stream_.mutex_);
        step = action_(stream_);
      }
      switch (step.want) {
        case Want::kRead:
          waited_ = true;
          stream_.socket_.async_wait(next_layer_type::wait_read, std::move(self));
          return;
        case Want::kWrite:
          waited_ = true;
          stream_.socket_.async_wait(next_layer_type::wait_write, std::move(self));
          return;
        case Want::kDone:
          return Finish(self, step.ec, waited_);
      }
    }

   private:
    enum class Phase { kStart, kWaiting, kPosted };

    template <class Self>
    void Finish(Self& self, boost::system::error_code ec, bool waited) {
      if (waited) return Complete(self, ec);
      phase_ = Phase::kPosted;
      result_ = ec;
      auto executor = stream_.get_executor();
      boost::asio::post(executor, std::move(self));
    }

    template <class Self>
    void Complete(Self& self, boost::system::error_code ec) {
      if constexpr (kWithSize)
        self.complete(ec, action_.Bytes());
      else
        self.complete(ec);
    }

    TlsStream& stream_;
    Action action_;
    Phase phase_ = Phase::kStart;
    bool waited_ = false;
    boost::system::error_code result_;
  };

  template <bool kWithSize, class Action, class Token>
  auto Start(Action action, Token&& token) {
    using Signature = std::conditional_t<kWithSize, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(
        Op<kWithSize, Action>(*this, std::move(action)), token, socket_);
  }

  static SSL* NewSsl(boost::asio::ssl::context& context);
  static char* Scratch();

  // Binds OpenSSL to the socket's descriptor on first use.
  boost::system::error_code Attach();
  Step Handshake(boost::asio::ssl::stream_base::handshake_type type);
  Step Shutdown();
  Step Read(boost::asio::mutable_buffer buffer, std::size_t& got);
  Step Write(Chunk& chunk);
  // Turns the outcome of an SSL_* call that failed into a step.
  Step Failed(int result);

  next_layer_type socket_;
  std::mutex mutex_;  // held around every OpenSSL call on ssl_
  SSL* ssl_;
  bool attached_ = false;
  bool roleSet_ = false;
};

}  // namespace integratedServer
