// The platform's non-blocking socket calls, for the few places that call
// the system directly instead of through Asio: the WebSocket writer (one
// gather send from whichever thread holds the frame) and the reader of
// plain sessions (a read into the thread's buffer). Neither ever waits or
// raises a signal; both report "would block" as 0 bytes and no error.
// Also the TLS stream's own socket calls and the listener's judgement of
// accept failures. socket_io.cpp holds the POSIX side, socket_io_windows.cpp
// the Windows side (Winsock); the build chooses one.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace integratedServer::socketio {

// The system's socket handle (int on POSIX, SOCKET on Windows, where Asio's
// native_handle_type wraps it).
using Native = boost::asio::detail::socket_type;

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

// Readies a socket for SendSome and ReceiveSome. POSIX: nothing (each call
// asks not to wait). Windows, which has no such per-call choice: the socket
// becomes non-blocking (Asio's own operations on it are unaffected).
void PrepareSocket(Native socket);

// One send, raising no signal, or one receive of the TLS stream: the bytes
// moved (0 on receive: the peer's end of the stream), or -1 with the
// reason for LastError.
long SendRaw(Native socket, const char* data, std::size_t size);
long ReceiveRaw(Native socket, char* data, std::size_t size);

// The reason of the calling thread's last failed socket call (errno; on
// Windows WSAGetLastError), and its reset to none (0).
int LastError();
void ClearLastError();

// Whether a failed call's reason only means "not now": try again when the
// socket is ready.
bool TryAgain(int error);

// Lets a listener bind a port that connections of an earlier listener still
// hold (TIME_WAIT), never one that another socket listens on. POSIX:
// SO_REUSEADDR. Windows, where SO_REUSEADDR would share a port in use:
// SO_EXCLUSIVEADDRUSE.
void AllowRebind(boost::asio::ip::tcp::acceptor& acceptor);

// The accept failures that pass (no descriptors or memory for now, a
// connection that went before it was accepted): the listener waits a moment
// and accepts again.
bool IsTransientAcceptError(const boost::system::error_code& ec);

}  // namespace integratedServer::socketio
