/*
 * Makes the direct socket calls on POSIX. The gather send and the read repeat after an
 * interrupting signal and leave `ec` untouched unless something failed, so callers pass it in
 * clear. The raw calls make a single attempt and leave the reason in errno, to be read through
 * LastError and judged by TryAgain.
 */
#include "integratedServer/socket_io.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace integratedServer::socketio {
namespace {

// POSIX allows the two values to differ, so both are tested.
bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

boost::system::error_code SystemError(int error) {
  return {error, boost::system::system_category()};
}

}  // namespace

// A short send is normal: with pieces of 100 and 50 bytes, a result of 120 means the first piece
// and 20 bytes of the second went out. A count above kMaxPieces would write past the array.
std::size_t SendSome(Native socket, const Piece* pieces, std::size_t count,
                     boost::system::error_code& ec) {
  // Of the thread: a frame of this size on the stack would be probed page
  // by page on every call.
  thread_local iovec iov[kMaxPieces];
  for (std::size_t i = 0; i < count; ++i)
    iov[i] = {const_cast<char*>(pieces[i].data), pieces[i].size};
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  for (;;) {
    ssize_t n = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (!WouldBlock(errno)) ec = SystemError(errno);
    return 0;
  }
}

void PrepareSocket(Native) {}

// Passes no MSG_DONTWAIT, so whether it waits depends on the socket's mode; TlsStream::Attach
// makes the socket non-blocking first.
long SendRaw(Native socket, const char* data, std::size_t size) {
  return static_cast<long>(::send(socket, data, size, MSG_NOSIGNAL));
}

long ReceiveRaw(Native socket, char* data, std::size_t size) {
  return static_cast<long>(::recv(socket, data, size, 0));
}

int LastError() {
  return errno;
}

// Successful calls don't reset errno, so an old value could pass for the reason of a later
// failure.
void ClearLastError() {
  errno = 0;
}

// Includes EINTR because the raw calls don't repeat themselves.
bool TryAgain(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

void AllowRebind(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ignored;
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ignored);
}

bool IsTransientAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      // The same number means something else in another category.
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// `size` must be above 0: an empty recv also returns 0 and would be taken for the end of the
// stream.
std::size_t ReceiveSome(Native socket, void* data, std::size_t size,
                        boost::system::error_code& ec) {
  for (;;) {
    ssize_t n = ::recv(socket, data, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (!WouldBlock(errno)) ec = SystemError(errno);
    return 0;
  }
}

}  // namespace integratedServer::socketio
