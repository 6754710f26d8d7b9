#include "common/io_backend.hpp"

#include <cstring>
#include <system_error>

#if defined(TIDEWIRE_IO_URING)
#include <liburing.h>
#endif

namespace common {

const char* IoBackendName() {
#if defined(TIDEWIRE_IO_URING)
  return "io_uring";
#else
  return "epoll";
#endif
}

std::string IoUringUnavailableText(int error) {
  return "io_uring is not available (" + std::string(std::strerror(error)) +
         "): rebuild with -DTIDEWIRE_IO_URING=OFF to use epoll";
}

Status CheckIoBackend() {
#if defined(TIDEWIRE_IO_URING)
  io_uring ring;
  // Asio sets up a larger ring the same way; a host that
  // forbids io_uring refuses any size, and one that limits locked memory
  // fails here for the same reason Asio would.
  int rc = io_uring_queue_init(16, &ring, 0);
  if (rc < 0)
    return Error(IoUringUnavailableText(-rc), std::error_code(-rc, std::system_category()));
  io_uring_queue_exit(&ring);
#endif
  return Ok();
}

}  // namespace common
