// io_context::run_for and run_one_for, bounded by an ordinary timer whose
// completion goes through the timer queue like any other. Asio 1.81's own
// bounded waits are not safe on every reactor (on its io_uring backend they
// can return before their ring timeout completes, and the late completion
// corrupts the run); these behave the same everywhere. The server itself
// only ever calls run().
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace common {

// Runs handlers until `limit` has passed, the context runs out of work or
// it is stopped. Returns the handlers run.
inline std::size_t RunFor(boost::asio::io_context& io, std::chrono::steady_clock::duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  auto expired = std::make_shared<bool>(false);
  boost::asio::steady_timer timer(io, end);
  timer.async_wait([expired](const boost::system::error_code& ec) {
    if (!ec) *expired = true;
  });
  std::size_t n = 0;
  while (!*expired && !io.stopped()) {
    std::size_t ran = io.run_one();
    if (ran == 0) break;
    n += ran;
  }
  return n;
}

// Runs at most one handler, waiting at most `limit` for one. Returns 1 when
// a handler other than the wait's own timer ran.
inline std::size_t RunOneFor(boost::asio::io_context& io,
                             std::chrono::steady_clock::duration limit) {
  auto expired = std::make_shared<bool>(false);
  boost::asio::steady_timer timer(io, limit);
  timer.async_wait([expired](const boost::system::error_code& ec) {
    if (!ec) *expired = true;
  });
  if (io.run_one() == 0) return 0;
  return *expired ? 0 : 1;
}

}  // namespace common
