// One connection to a Redis server. Commands may be sent from any thread;
// they are written in the order sent, several in one write when they queue
// up, and each reply completes its command in that order. A connection that
// subscribed hands the channels' messages to its message callback.
//
// A connection is opened once. When it fails (the server closes it, a
// reply can't be read) every waiting command completes with the error and
// the closed callback runs once; the owner opens a new connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/redis_protocol.hpp"
#include "common/result.hpp"

namespace cluster::redis {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Completes a command: its reply (an error reply is a Reply of kind
  // kError), or the connection's failure. Runs on the connection's strand.
  using Done = std::function<void(common::Result<Reply>)>;
  // A message of a subscribed channel; the connection's strand.
  using OnMessage = std::function<void(std::string_view channel, std::string_view payload)>;
  using OnClosed = std::function<void(const common::Error&)>;

  // Commands waiting for their replies, and bytes waiting to be written,
  // beyond which a new command fails at once instead of queueing.
  static constexpr std::size_t kMaxWaiting = 100'000;
  static constexpr std::size_t kMaxUnwritten = 64u << 20;

  static std::shared_ptr<Connection> Create(boost::asio::any_io_executor executor, Address address);
  ~Connection();

  // Connects, authenticates (with a password in the address) and selects
  // the database, all within `timeout`. Once.
  boost::asio::awaitable<common::Status> Open(std::chrono::steady_clock::duration timeout);

  // Queues one command. Any thread.
  void Send(std::vector<std::string> args, Done done);
  // Queues one command whose reply only matters when it is an error: the
  // error goes to the closed callback's log through `onError`, when set.
  void SendForget(std::vector<std::string> args);
  // The awaitable form of Send.
  boost::asio::awaitable<common::Result<Reply>> Command(std::vector<std::string> args);
  // A command whose error reply is a failure too ("<NAME> refused: ...").
  boost::asio::awaitable<common::Status> Ask(std::vector<std::string> args);

  // Set before Open; they run on the connection's strand.
  void SetOnMessage(OnMessage onMessage) { onMessage_ = std::move(onMessage); }
  void SetOnClosed(OnClosed onClosed) { onClosed_ = std::move(onClosed); }
  void SetOnError(std::function<void(const Reply&)> onError) { onError_ = std::move(onError); }

  // Closes the socket; waiting commands fail. Any thread.
  void Close();

  const Address& Where() const { return address_; }

 private:
  Connection(boost::asio::any_io_executor executor, Address address);

  enum class OpenStep { kOpening, kExpired, kOver };
  boost::asio::awaitable<common::Status> OpenOnStrand(std::chrono::steady_clock::duration timeout);
  common::Status OpenFailed(OpenStep& step, boost::asio::steady_timer& limit, std::string_view what,
                            boost::system::error_code ec);
  void Queue(std::vector<std::string> args, Done done);
  void Flush();
  boost::asio::awaitable<void> ReadLoop();
  void Deliver(Reply reply);
  void Fail(common::Error error);
  void Complete(Done done, common::Result<Reply> result);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  Address address_;
  boost::asio::ip::tcp::socket socket_;

  // The strand only.
  std::string unwritten_;  // encoded commands not yet handed to a write
  std::string writing_;    // the bytes of the write in progress
  bool writeInProgress_ = false;
  std::deque<Done> waiting_;  // one per command sent, in order
  bool subscribed_ = false;   // a SUBSCRIBE was sent: messages may arrive
  bool open_ = false;
  bool failed_ = false;
  ReplyReader reader_;
  OnMessage onMessage_;
  OnClosed onClosed_;
  std::function<void(const Reply&)> onError_;
};

// Runs `commands` in order through a connection and an io_context of its
// own, all within `limit`: for a short-lived caller (a check, the end of a
// process). The first failure or error reply ends it.
common::Status RunCommands(const Address& address, std::vector<std::vector<std::string>> commands,
                           std::chrono::milliseconds limit);

}  // namespace cluster::redis
