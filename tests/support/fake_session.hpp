// A session without a socket: records what the feature writes to it, and
// stands in for the server in the authentication deadline.
//
//   auto s = std::make_shared<testsupport::FakeSession>(io);
//   s->StartAuthDeadline(feature.WebSocket());  // or leave it running for ever
//   feature.OnConnect(s);
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "integratedServer/feature.hpp"
#include "integratedServer/session.hpp"

namespace testsupport {

class FakeSession : public integratedServer::Session {
 public:
  FakeSession(boost::asio::io_context& io, std::string remote = "127.0.0.1",
              unsigned short port = 40000)
      : Session(MakeRequest(remote, port)), io_(io) {}

  using Session::Write;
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

  // The deadline is running until stopped, unless a test says otherwise
  // (SetAuthDeadline) or it passes (StartAuthDeadline).
  integratedServer::AuthDeadline StopAuthDeadline() override {
    std::lock_guard lock(mutex_);
    integratedServer::AuthDeadline was = authDeadline_;
    if (was == integratedServer::AuthDeadline::kRunning)
      authDeadline_ = integratedServer::AuthDeadline::kStopped;
    return was;
  }
  void SetAuthDeadline(integratedServer::AuthDeadline state) {
    std::lock_guard lock(mutex_);
    authDeadline_ = state;
  }

  // As the server does for a session of a feature with this declaration:
  // when its deadline passes (on the io_context) while still running, the
  // session is sent the declared text and closed. No deadline declared: it
  // is not running.
  void StartAuthDeadline(const integratedServer::WebSocketService& declared) {
    if (declared.authDeadline.count() <= 0) {
      SetAuthDeadline(integratedServer::AuthDeadline::kStopped);
      return;
    }
    SetAuthDeadline(integratedServer::AuthDeadline::kRunning);
    authTimer_ = std::make_shared<boost::asio::steady_timer>(io_, declared.authDeadline);
    authTimer_->async_wait([weak = weak_from_this(), text = declared.authTimeoutMessage](
                               const boost::system::error_code& ec) {
      auto self = std::static_pointer_cast<FakeSession>(weak.lock());
      if (ec || !self) return;
      {
        std::lock_guard lock(self->mutex_);
        if (self->authDeadline_ != integratedServer::AuthDeadline::kRunning) return;
        self->authDeadline_ = integratedServer::AuthDeadline::kExpired;
      }
      self->Write(text);
      self->Close();
    });
  }

  std::vector<std::string> Writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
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
    request.remote = {boost::asio::ip::make_address(remote), port};
    return request;
  }

  boost::asio::io_context& io_;
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
  bool closed_ = false;
  integratedServer::AuthDeadline authDeadline_ = integratedServer::AuthDeadline::kRunning;
  std::shared_ptr<boost::asio::steady_timer> authTimer_;
};

}  // namespace testsupport
