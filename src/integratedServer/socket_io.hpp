// The platform's non-blocking socket calls, for the few places that call
// the system directly instead of through Asio: the WebSocket writer (one
// gather send from whichever thread holds the frame) and the reader of
// plain sessions (a read into the thread's buffer). Neither ever waits or
// raises a signal; both report "would block" as 0 bytes and no error.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace integratedServer::socketio {

using Native = boost::asio::ip::tcp::socket::native_handle_type;

// One piece of a gather send.
struct Piece {
  const char* data;
  std::size_t size;
};

// The most pieces one SendSome passes to the system.
inline constexpr std::size_t kMaxPieces = 512;

// Sends from pieces[0, count) (count <= kMaxPieces) what the socket takes
// now. Returns the bytes sent; a failure sets `ec`.
std::size_t SendSome(Native socket, const Piece* pieces, std::size_t count,
                     boost::system::error_code& ec);

// Reads what the socket holds now, up to `size` bytes. Returns the bytes
// read; the peer's end of the stream sets `ec` to eof, a failure to its
// code.
std::size_t ReceiveSome(Native socket, void* data, std::size_t size, boost::system::error_code& ec);

}  // namespace integratedServer::socketio
