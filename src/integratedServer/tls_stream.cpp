#include "integratedServer/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>

#include "integratedServer/socket_io.hpp"

namespace integratedServer {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The descriptor BIO: OpenSSL reads and writes the socket through it.
// Unlike OpenSSL's own socket BIO it sends with MSG_NOSIGNAL, so a peer
// that has gone away costs an EPIPE, never a SIGPIPE for the process.
// The socket's handle is kept whole (on Windows it is wider than an int).
socketio::Native Descriptor(BIO* bio) {
  return static_cast<socketio::Native>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  long n = socketio::SendRaw(Descriptor(bio), data, static_cast<std::size_t>(size));
  if (n < 0 && socketio::TryAgain(socketio::LastError())) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  if (data == nullptr) return 0;
  BIO_clear_retry_flags(bio);
  long n = socketio::ReceiveRaw(Descriptor(bio), data, static_cast<std::size_t>(size));
  if (n < 0 && socketio::TryAgain(socketio::LastError())) BIO_set_retry_read(bio);
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long BioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int BioDestroy(BIO*) {
  return 1;  // the socket owns the descriptor
}

const BIO_METHOD* DescriptorMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "tidewire descriptor");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return static_cast<BIO_METHOD*>(m);
  }();
  return method;
}

error_code LibraryError(unsigned long code) {
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

// Before every SSL_* call: what SSL_get_error reads must come from that call.
void ClearErrors() {
  ERR_clear_error();
  socketio::ClearLastError();
}

}  // namespace

SSL* TlsStream::NewSsl(asio::ssl::context& context) {
  SSL* ssl = SSL_new(context.native_handle());
  if (ssl == nullptr) throw boost::system::system_error(LibraryError(ERR_get_error()), "SSL_new");
  // Buffers only while a record is in flight; SSL_write reports each record
  // as it goes out and may be repeated from a copy of the bytes; OpenSSL
  // reads whatever the socket holds in one call.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  SSL_set_read_ahead(ssl, 1);
  return ssl;
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
}

char* TlsStream::Scratch() {
  thread_local char scratch[kGatherBytes];
  return scratch;
}

error_code TlsStream::Attach() {
  if (!socket_.is_open()) return asio::error::bad_descriptor;
  if (attached_) return {};
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return ec;
  const BIO_METHOD* method = DescriptorMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio == nullptr) return LibraryError(ERR_get_error());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
  SSL_set_bio(ssl_, bio, bio);  // one reference, owned by the SSL object
  attached_ = true;
  return {};
}

TlsStream::Step TlsStream::Failed(int result) {
  const int systemError = socketio::LastError();
  const int error = SSL_get_error(ssl_, result);
  Step step;
  switch (error) {
    case SSL_ERROR_WANT_READ:
      step.want = Want::kRead;
      return step;
    case SSL_ERROR_WANT_WRITE:
      step.want = Want::kWrite;
      return step;
    case SSL_ERROR_ZERO_RETURN:
      step.ec = asio::error::eof;  // the peer's close_notify
      break;
    case SSL_ERROR_SYSCALL:
      if (unsigned long code = ERR_get_error())
        step.ec = LibraryError(code);
      else if (systemError != 0)
        step.ec = error_code(systemError, boost::system::system_category());
      else
        step.ec = asio::ssl::error::stream_truncated;  // TCP closed without close_notify
      break;
    case SSL_ERROR_SSL: {
      unsigned long code = ERR_get_error();
      step.ec = ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                    ? error_code(asio::ssl::error::stream_truncated)
                    : LibraryError(code);
      break;
    }
    default:
      step.ec = LibraryError(ERR_get_error());
      if (!step.ec) step.ec = asio::error::fault;
      break;
  }
  ERR_clear_error();
  return step;
}

TlsStream::Step TlsStream::Handshake(asio::ssl::stream_base::handshake_type type) {
  if (error_code ec = Attach()) return {Want::kDone, ec};
  if (!roleSet_) {
    if (type == asio::ssl::stream_base::client)
      SSL_set_connect_state(ssl_);
    else
      SSL_set_accept_state(ssl_);
    roleSet_ = true;
  }
  ClearErrors();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) return {};
  return Failed(result);
}

TlsStream::Step TlsStream::Shutdown() {
  if (error_code ec = Attach()) return {Want::kDone, ec};
  ClearErrors();
  int result = SSL_shutdown(ssl_);
  if (result == 0) {
    // Our close_notify is out; now the peer's.
    ClearErrors();
    result = SSL_shutdown(ssl_);
    if (result == 0) return {Want::kRead, {}};
  }
  if (result == 1) return {};
  return Failed(result);
}

TlsStream::Step TlsStream::Read(asio::mutable_buffer buffer, std::size_t& got) {
  if (error_code ec = Attach()) return {Want::kDone, ec};
  char* data = static_cast<char*>(buffer.data());
  for (;;) {
    ClearErrors();
    std::size_t n = 0;
    int result = SSL_read_ex(ssl_, data + got, buffer.size() - got, &n);
    if (result == 1) {
      got += n;
      // Further records already read from the socket are taken too.
      if (got == buffer.size() || SSL_has_pending(ssl_) == 0) return {};
      continue;
    }
    // What arrived goes to the caller first; a failure shows again on the
    // next read.
    if (got > 0) return {};
    return Failed(result);
  }
}

TlsStream::Step TlsStream::Write(Chunk& chunk) {
  if (error_code ec = Attach()) return {Want::kDone, ec};
  const char* data =
      chunk.owned.empty() ? static_cast<const char*>(chunk.data.data()) : chunk.owned.data();
  const std::size_t size = chunk.data.size();
  while (chunk.written < size) {
    ClearErrors();
    std::size_t n = 0;
    int result = SSL_write_ex(ssl_, data + chunk.written, size - chunk.written, &n);
    if (result == 1) {
      chunk.written += n;
      continue;
    }
    Step step = Failed(result);
    // OpenSSL wants the same bytes again once the socket is writable: the
    // thread's scratch won't hold them till then.
    if (step.want != Want::kDone && chunk.scratch && chunk.owned.empty())
      chunk.owned.assign(data, size);
    return step;
  }
  return {};
}

std::size_t TlsStream::WriteNow(const char* data, std::size_t size, error_code& ec) {
  std::lock_guard lock(mutex_);
  Chunk chunk;
  chunk.data = asio::const_buffer(data, size);
  Step step = Write(chunk);
  if (step.want == Want::kDone) ec = step.ec;
  return chunk.written;
}

}  // namespace integratedServer
