// The client WebSocket of every benchmark: a raw client on Asio, plain
// (Conn) or TLS (TlsConn). Open connects to 127.0.0.1, upgrades (with a
// subprotocol offer or none) and checks for 101; SendText queues a masked
// text frame (key of zeros: the payload goes as it is) and writes everything
// waiting in one write; ReadLoop reads into one buffer and hands each text
// frame to the handler in place, answering pings. Per frame, nothing more
// than appending it to the output buffer and parsing it where it was read:
// the figures a load generator reads are the server's. Pacing (windows,
// rates, rounds) stays in each load generator.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace wsbench {

namespace asio = boost::asio;
using asio::ip::tcp;

// `Stream` is tcp::socket or asio::ssl::stream<tcp::socket>.
template <class Stream>
class BasicConn {
 public:
  using TextHandler = std::function<void(std::string_view)>;
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  explicit BasicConn(asio::io_context& io) requires(!kTls) : stream_(io) {}
  BasicConn(asio::io_context& io, asio::ssl::context& tls) requires kTls : stream_(io, tls) {}

  // `receiveBuffer` > 0 sets SO_RCVBUF (a small window: a client whose
  // reading stops fills the server's socket quickly). `protocols` is the
  // subprotocol offer (none when empty: a smart viewer session).
  asio::awaitable<bool> Open(unsigned short port, std::string_view target, int receiveBuffer = 0,
                             std::string_view protocols = "echo-protocol") {
    boost::system::error_code ec;
    auto& socket = stream_.lowest_layer();
    if (receiveBuffer > 0) {
      socket.open(tcp::v4(), ec);
      if (ec) co_return false;
      socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
    }
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    socket.set_option(tcp::no_delay(true), ec);
    if constexpr (kTls) {
      co_await stream_.async_handshake(asio::ssl::stream_base::client,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    std::string hello = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: "
                        "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                        "dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!protocols.empty()) hello += "Sec-WebSocket-Protocol: " + std::string(protocols) + "\r\n";
    hello += "\r\n";
    co_await asio::async_write(stream_, asio::buffer(hello),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    asio::streambuf head;
    std::size_t n = co_await asio::async_read_until(stream_, head, "\r\n\r\n",
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    if (text.find(" 101 ") == std::string::npos) co_return false;
    in_ = text.substr(n);
    co_return true;
  }

  void OnText(TextHandler handler) { onText_ = std::move(handler); }

  // Each read asks for this many bytes (the buffer keeps the largest size it
  // reached): a small size for many idle sessions.
  void SetReadSize(std::size_t bytes) { readSize_ = bytes; }

  // Reads until the connection ends or StopReading. Stopped from outside,
  // the read pending then is the last (its bytes stay unparsed); stopped
  // from a handler, the frames after that one stay for the next ReadLoop.
  asio::awaitable<void> ReadLoop() {
    for (;;) {
      if (stopped_) co_return;
      Parse();
      if (closed_ || stopped_) co_return;
      std::size_t old = in_.size();
      in_.resize(old + readSize_);
      boost::system::error_code ec;
      std::size_t n = co_await stream_.async_read_some(
          asio::buffer(in_.data() + old, readSize_), asio::redirect_error(asio::use_awaitable, ec));
      in_.resize(old + n);
      if (ec) {
        closed_ = true;
        co_return;
      }
    }
  }

  // The next text frame, for a client that waits for each answer in turn;
  // nothing once the connection has ended.
  asio::awaitable<std::optional<std::string>> ReadText() {
    std::optional<std::string> frame;
    TextHandler handler = std::move(onText_);
    onText_ = [this, &frame](std::string_view text) {
      frame.emplace(text);
      stopped_ = true;
    };
    co_await ReadLoop();
    onText_ = std::move(handler);
    stopped_ = false;
    co_return frame;
  }

  void SendText(std::string_view payload) { SendFrame(0x1, payload); }

  void Close() {
    closed_ = true;
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }
  bool closed() const { return closed_; }
  // The TLS version and cipher of the finished handshake, e.g. "TLSv1.3
  // TLS_AES_256_GCM_SHA384".
  std::string Negotiated() requires kTls {
    SSL* ssl = stream_.native_handle();
    return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
  }
  // A slow reader: nothing more is read (the read pending now is the last),
  // the connection stays open.
  void StopReading() { stopped_ = true; }

 private:
  void SendFrame(unsigned opcode, std::string_view payload) {
    if (closed_) return;
    out_ += char(0x80 | opcode);
    std::size_t n = payload.size();
    if (n < 126) {
      out_ += char(0x80 | n);
    } else if (n < 65536) {
      out_ += char(0x80 | 126);
      out_ += char(n >> 8);
      out_ += char(n & 0xFF);
    } else {
      out_ += char(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out_ += char((n >> shift) & 0xFF);
    }
    out_.append(4, '\0');  // mask key of zeros: the payload goes as it is
    out_.append(payload);
    if (!writing_) StartWrite();
  }

  void StartWrite() {
    writing_ = true;
    inflight_.swap(out_);
    out_.clear();
    asio::async_write(stream_, asio::buffer(inflight_),
                      [this](boost::system::error_code ec, std::size_t) {
                        writing_ = false;
                        inflight_.clear();
                        if (ec) {
                          closed_ = true;
                          return;
                        }
                        if (!out_.empty()) StartWrite();
                      });
  }

  void Parse() {
    std::size_t at = begin_;
    while (!stopped_) {
      std::size_t have = in_.size() - at;
      if (have < 2) break;
      auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[at + i]); };
      unsigned opcode = byte(0) & 0x0F;
      std::size_t len = byte(1) & 0x7F, header = 2;
      if (len == 126) {
        if (have < 4) break;
        len = (std::size_t(byte(2)) << 8) | byte(3);
        header = 4;
      } else if (len == 127) {
        if (have < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | byte(i);
        header = 10;
      }
      if (have < header + len) break;
      std::string_view payload(in_.data() + at + header, len);
      at += header + len;
      if (opcode == 0x1) {
        if (onText_) onText_(payload);
      } else if (opcode == 0x9) {
        SendFrame(0xA, payload);
      } else if (opcode == 0x8) {
        closed_ = true;
      }
    }
    if (at == in_.size()) {
      in_.clear();
      begin_ = 0;
    } else if (at > 1 << 20) {
      in_.erase(0, at);
      begin_ = 0;
    } else {
      begin_ = at;
    }
  }

  Stream stream_;
  std::string in_, out_, inflight_;
  std::size_t begin_ = 0, readSize_ = 65536;
  bool writing_ = false, closed_ = false, stopped_ = false;
  TextHandler onText_;
};

using Conn = BasicConn<tcp::socket>;
using TlsConn = BasicConn<asio::ssl::stream<tcp::socket>>;

}  // namespace wsbench
