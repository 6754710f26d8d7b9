// Runs coroutines on an io_context served by two threads, as the server
// runs them, and waits for their results with a generous limit.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace httpClient::test {

class IoThreads {
 public:
  IoThreads() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts the coroutine; the future holds its result (in an optional, so
  // that results without a default value fit).
  template <class T>
  std::future<std::optional<T>> Spawn(boost::asio::awaitable<T> work) {
    auto wrapped = [](boost::asio::awaitable<T> w) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(w);
    };
    return boost::asio::co_spawn(io_, wrapped(std::move(work)), boost::asio::use_future);
  }

  template <class T>
  static T Wait(std::future<std::optional<T>>& future) {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish within 60 s";
      std::abort();
    }
    return *future.get();
  }

  template <class T>
  T Run(boost::asio::awaitable<T> work) {
    auto future = Spawn(std::move(work));
    return Wait(future);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace httpClient::test
