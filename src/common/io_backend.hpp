// The I/O backend tidewire is built with: Asio's io_uring backend
// (the default, TIDEWIRE_IO_URING=ON) or epoll. Asio fixes its reactor at
// compile time, so a build on io_uring can't fall back to epoll at run
// time; where the host forbids io_uring (a seccomp profile of some
// container runtimes, io_uring_disabled), the server checks it before
// it opens anything and stops with an error that names the cause.
#pragma once

#include <string>

#include "common/result.hpp"

namespace common {

// "io_uring" or "epoll".
const char* IoBackendName();

// Ok on epoll; on io_uring, sets up and tears down a small ring the way
// Asio does, and fails with IoUringUnavailableText when it can't.
Status CheckIoBackend();

// "io_uring is not available (<cause>): rebuild with -DTIDEWIRE_IO_URING=OFF
// to use epoll", the cause being strerror of `error` (a positive errno).
std::string IoUringUnavailableText(int error);

}  // namespace common
