// One accepted WebSocket connection, as the features see it: its upgrade
// request, its feature's state and its outgoing queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "common/http_message.hpp"

namespace integratedServer {

// A text message's payload, encoded once and shared by every recipient.
using Message = std::shared_ptr<const std::string>;

inline Message MakeMessage(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// What became of one Write.
enum class WriteResult {
  kQueued,   // in the outgoing queue, to be sent in order
  kDropped,  // the queue was full (256 messages): this message and every
             // later one are lost, and the session closes after the queue
  kRefused,  // the session is closing or has ended
};

// What the feature of a session keeps for it: a type of the feature's own,
// derived from this one. Set once in OnConnect, before any other task can
// find the session, and never replaced; the feature says which of its
// members are touched from where.
class SessionState {
 public:
  virtual ~SessionState() = default;
};

// Where a session's authentication deadline stands.
enum class AuthDeadline {
  kRunning,  // the session has not authenticated yet and still may (also
             // when its feature declared no deadline)
  kStopped,  // the feature stopped it: the session authenticated (or tried)
  kExpired,  // it passed: the timeout message and a close frame are queued
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues one text message; any thread, never blocks. A closing session
  // refuses it. A full queue (the peer takes nothing) drops it, and the
  // session closes with 1008 after what it holds: a recipient that can't
  // keep up never goes on with messages missing in between.
  virtual WriteResult Write(const Message& message) = 0;
  WriteResult Write(std::string text) { return Write(MakeMessage(std::move(text))); }

  // Queues a close frame without status code; the writer stops after it.
  virtual void Close() = 0;

  // Whether the session is ending: a close frame is queued, or the
  // connection is over. Any thread.
  virtual bool Closing() const { return false; }

  // The executor of the session's connection; what is posted to it runs
  // on the session's strand.
  virtual boost::asio::any_io_executor Executor() = 0;

  // Stops the authentication deadline that the session's feature declared
  // (WebSocketService::authDeadline) and returns where it stood. The
  // session's strand only, i.e. from the feature's handlers.
  virtual AuthDeadline StopAuthDeadline() = 0;

  // The upgrade request: path, headers, remote address.
  const common::http::Request& Request() const { return request_; }

  // The feature's state for this session (see SessionState); null until
  // set, or when it is of another type.
  template <class State>
  State* StateAs() const {
    return dynamic_cast<State*>(state_.get());
  }
  template <class State>
  State& SetState(std::unique_ptr<State> state) {
    State& held = *state;
    state_ = std::move(state);
    return held;
  }

 protected:
  explicit Session(common::http::Request request) : request_(std::move(request)) {}

 private:
  const common::http::Request request_;
  std::unique_ptr<SessionState> state_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace integratedServer
