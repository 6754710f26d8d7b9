// Runs coroutines on an io_context served by two threads, as the server
// runs them, and waits for their results with a generous limit.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "logger/logger.hpp"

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

// The "error" logger, writing into a temporary directory of its own for
// the life of this object; the loggers are reset before and after.
class ErrorLogInDir {
 public:
  explicit ErrorLogInDir(const std::string& prefix)
      : dir_(std::filesystem::temp_directory_path() /
             (prefix + std::to_string(::getpid()) + "-" +
              std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
    logger::ResetForTest();
    created_ = logger::CreateLogger("error", dir_.string(), "error.log", "day", "14").ok();
  }
  ~ErrorLogInDir() {
    logger::ResetForTest();
    std::filesystem::remove_all(dir_);
  }
  ErrorLogInDir(const ErrorLogInDir&) = delete;
  ErrorLogInDir& operator=(const ErrorLogInDir&) = delete;

  bool Created() const { return created_; }
  std::string Read() const { return ReadWholeFile((dir_ / "error.log").string()); }

 private:
  std::filesystem::path dir_;
  bool created_ = false;
};

}  // namespace httpClient::test
