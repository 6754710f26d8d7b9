// io_context::run_for and run_one_for for tests and benchmarks. Asio 1.81's
// own bounded waits are not safe on every reactor (on its io_uring backend
// they can return before their ring timeout completes, and the late
// completion corrupts the run); these behave the same everywhere. The
// server itself only ever calls run().
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

namespace common {

// Runs handlers until the context runs out of work, `limit` has passed or
// it is stopped. Returns the handlers run. The limit is kept by a thread of
// its own that stops the context, not by a timer in it: a pending timer is
// work, so `run` could never return before the limit. A run ended by the
// limit leaves the context ready to run again, with its pending work.
inline std::size_t RunFor(boost::asio::io_context& io, std::chrono::steady_clock::duration limit) {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false, expired = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, limit, [&] { return done; })) {
      expired = true;
      io.stop();
    }
  });
  std::size_t n = io.run();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
  if (expired) io.restart();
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
