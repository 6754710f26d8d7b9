// One accepted WebSocket connection, as the features see it: its upgrade
// request, its key/value store and its outgoing queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/http_message.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace integratedServer {

// A text message's payload, encoded once and shared by every recipient.
using Message = std::shared_ptr<const std::string>;

inline Message MakeMessage(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// What became of one Write.
enum class WriteResult {
  kQueued,   // in the outgoing queue, to be sent in order
  kDropped,  // the queue was full (256 messages): this message is lost
  kRefused,  // the session is closing or has ended
};

// What a session's store may hold.
using Timer = std::shared_ptr<boost::asio::steady_timer>;
using StoreValue = std::variant<std::monostate, std::string, common::json::Value, Timer>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues one text message; any thread, never blocks. A full queue drops
  // the message (the session logs its first drop); a closing session
  // refuses it. Callers that have nothing to do about either may ignore
  // the result.
  virtual WriteResult Write(const Message& message) = 0;
  WriteResult Write(std::string text) { return Write(MakeMessage(std::move(text))); }

  // Queues a close frame without status code; the writer stops after it.
  virtual void Close() = 0;

  // Whether the session is ending: a close frame is queued, or the
  // connection is over. Any thread.
  virtual bool Closing() const { return false; }

  // The executor of the session's connection (for the features' timers).
  virtual boost::asio::any_io_executor Executor() = 0;

  // The upgrade request: path, headers, remote address.
  const common::http::Request& Request() const { return request_; }

  // The key/value store, safe from any thread.
  std::optional<StoreValue> Get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = store_.find(key);
    if (it == store_.end()) return std::nullopt;
    return it->second;
  }
  void Set(const std::string& key, StoreValue value) {
    std::lock_guard lock(mutex_);
    store_.insert_or_assign(key, std::move(value));
  }

  // The feature's own state for this session, of a type only the feature
  // knows (set once, in OnConnect, before the session can be found by any
  // other task; read by the same feature's handlers afterwards). Null until
  // set.
  template <class State>
  State* FeatureState() const {
    return static_cast<State*>(featureState_.get());
  }
  template <class State>
  State& SetFeatureState(std::shared_ptr<State> state) {
    featureState_ = std::move(state);
    return *static_cast<State*>(featureState_.get());
  }

 protected:
  explicit Session(common::http::Request request) : request_(std::move(request)) {}

 private:
  const common::http::Request request_;
  mutable std::mutex mutex_;
  std::map<std::string, StoreValue, std::less<>> store_;
  std::shared_ptr<void> featureState_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace integratedServer
