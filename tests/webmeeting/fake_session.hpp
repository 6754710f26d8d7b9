// A session without a socket: records what the feature writes to it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "integratedServer/session.hpp"

namespace webmeeting::test {

// Stands in for a live session in tests: what the code under test writes is copied as text into a
// list, and a close just sets a flag. One mutex covers both, so another thread may look while
// messages are written. The io_context is held by reference and has to outlive the session.
class FakeSession : public integratedServer::Session {
 public:
  FakeSession(boost::asio::io_context& io, std::string remote = "127.0.0.1",
              unsigned short port = 40000)
      : Session(MakeRequest(remote, port)), io_(io) {}

  integratedServer::WriteResult Write(const integratedServer::Message& message) override {
    std::lock_guard lock(mutex_);
    writes_.push_back(*message);
    return integratedServer::WriteResult::kQueued;
  }
  void Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bool Closing() const override { return Closed(); }
  boost::asio::any_io_executor Executor() override { return io_.get_executor(); }

  std::vector<std::string> Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Hands over the messages and leaves the list empty, so the next call returns just what came
  // since.
  std::vector<std::string> TakeWrites() {
    std::lock_guard lock(mutex_);
    return std::exchange(writes_, {});
  }
  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  static common::http::Request MakeRequest(const std::string& remote, unsigned short port) {
    common::http::Request request;
    request.method = "GET";
    request.path = "/signaling";
    // make_address throws if the text is not an IP address.
    request.remote = {boost::asio::ip::make_address(remote), port};
    return request;
  }

  boost::asio::io_context& io_;
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  bool closed_ = false;
};

}  // namespace webmeeting::test
