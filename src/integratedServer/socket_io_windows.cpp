// The direct socket calls on Windows (Winsock). Winsock has no per-call
// "don't wait" flag: PrepareSocket makes the socket non-blocking once, and
// raises no signal anyway. The bytes on the wire are those of the POSIX
// side.
#include <winsock2.h>

#include <boost/asio/error.hpp>

#include "integratedServer/socket_io.hpp"

namespace integratedServer::socketio {
namespace {

boost::system::error_code SystemError(int error) {
  return {error, boost::system::system_category()};
}

}  // namespace

// Without an overlapped structure the call completes before it returns, so the thread's buffer
// array can be reused at once. There is no retry loop: an interrupted call reports 0 bytes and no
// error, just like a full socket.
std::size_t SendSome(Native socket, const Piece* pieces, std::size_t count,
                     boost::system::error_code& ec) {
  thread_local WSABUF buffers[kMaxPieces];
  for (std::size_t i = 0; i < count; ++i) {
    buffers[i].buf = const_cast<char*>(pieces[i].data);
    buffers[i].len = static_cast<ULONG>(pieces[i].size);
  }
  DWORD sent = 0;
  if (::WSASend(socket, buffers, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == 0)
    return sent;
  int error = ::WSAGetLastError();
  if (!TryAgain(error)) ec = SystemError(error);
  return 0;
}

// Depends on PrepareSocket having run; on a blocking socket recv would wait for data.
std::size_t ReceiveSome(Native socket, void* data, std::size_t size,
                        boost::system::error_code& ec) {
  // Winsock takes an int length, so a request is capped at 1 GiB: asked for 3 GiB, it reads at
  // most 1 GiB and the caller sees an ordinary short read.
  int chunk = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
  for (;;) {
    int n = ::recv(socket, static_cast<char*>(data), chunk, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (!TryAgain(error)) ec = SystemError(error);
    return 0;
  }
}

// The mode stays with the socket, so one call before the first send or read is enough.
void PrepareSocket(Native socket) {
  u_long on = 1;
  ::ioctlsocket(socket, FIONBIO, &on);
}

// The cap can make this a short send, which the caller continues from the returned count. A
// failure comes back as -1, the value of SOCKET_ERROR.
long SendRaw(Native socket, const char* data, std::size_t size) {
  int chunk = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
  return ::send(socket, data, chunk, 0);
}

long ReceiveRaw(Native socket, char* data, std::size_t size) {
  int chunk = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
  return ::recv(socket, data, chunk, 0);
}

// The value belongs to the calling thread and later Winsock calls can replace it, so read it right
// after the failure.
int LastError() {
  return ::WSAGetLastError();
}

void ClearLastError() {
  ::WSASetLastError(0);
}

// WSAEINTR counts as well, for the calls that don't loop on it themselves.
bool TryAgain(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

// Has to run before bind to have an effect. A refusal of the option is ignored, and binding goes
// on without it.
void AllowRebind(boost::asio::ip::tcp::acceptor& acceptor) {
  using ExclusiveAddressUse =
      boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  boost::system::error_code ignored;
  acceptor.set_option(ExclusiveAddressUse(true), ignored);
}

// Both Winsock and plain Win32 codes are listed, because an accept completed through an I/O
// completion port can report the latter, for example ERROR_NETNAME_DELETED for a connection that
// has gone.
bool IsTransientAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAEACCES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED:
      return true;
    default:
      return false;
  }
}

}  // namespace integratedServer::socketio
