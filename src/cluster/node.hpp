// This process as a node of the cluster (docs/cluster.md): its id, its two
// connections to Redis (commands and subscriptions), its presence and its
// mailbox. The node keeps itself joined: it reconnects with a growing pause
// while Redis is away, and on every (re)connection subscribes again and
// writes its presence back, so an emptied Redis learns it anew.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cluster/redis_connection.hpp"
#include "integratedServer/peers.hpp"

namespace cluster {

// The names of docs/cluster.md.
inline constexpr std::string_view kNodesKey = "tw:nodes";
inline constexpr std::string_view kAllChannel = "tw:all";
// The topic that tells every node of a dead one (the payload: its id).
inline constexpr std::string_view kNodeGoneTopic = "node.gone";
std::string NodeKey(std::string_view node);
std::string ReapKey(std::string_view node);
std::string MailboxChannel(std::string_view node);

struct NodeOptions {
  redis::Address address;
  // The node's key is renewed this often and expires after `expiry`; the
  // other nodes' keys are looked at as often, so a dead node is known
  // between expiry - heartbeat and expiry + heartbeat after its last
  // renewal.
  std::chrono::milliseconds heartbeat{1000};
  std::chrono::milliseconds expiry{5000};
  // Each opening of a connection, and each command of the node's own
  // upkeep, must be answered within this; otherwise the connection counts
  // as lost.
  std::chrono::milliseconds answerLimit{2000};
  // The pause before reconnecting: doubled after each failure up to the
  // most, back to the first after a success.
  std::chrono::milliseconds retryFirst{500};
  std::chrono::milliseconds retryMost{5000};
  // Messages kept for Redis while it is away; past this the oldest go.
  std::size_t maxQueued = 10'000;
  // How long the reaper's claim on a dead node lasts.
  std::chrono::milliseconds reapClaim{60'000};
};

// Removes a node's key and its entry of the node set through a connection
// of its own, within `limit`: for a process whose io_context has stopped
// (the end of serving), where Node::Leave can no longer run.
common::Status RemoveNode(const redis::Address& address, const std::string& node,
                          std::chrono::milliseconds limit);

class Node : public integratedServer::Peers, public std::enable_shared_from_this<Node> {
 public:
  using OnMessage = std::function<void(std::string_view channel, std::string_view payload)>;
  using Log = std::function<void(const std::string& line)>;

  // `onMessage` gets what arrives in the node's mailbox; the channel for
  // all carries the topics of Subscribe. Both on the subscriber
  // connection's strand. `log` gets one line per change of the connection
  // (lost, back), never a password.
  static std::shared_ptr<Node> Create(boost::asio::any_io_executor executor, NodeOptions options,
                                      OnMessage onMessage, Log log);

  const std::string& Id() const { return id_; }

  // Begins joining; returns at once. Once.
  void Start();
  // Leaves: stops renewing, removes the node's key and its entry of the
  // node set (within the answer limit), closes the connections. Any thread;
  // `done` runs once it is over.
  void Leave(std::function<void()> done);

  // Empty while the node is connected and subscribed; otherwise why not.
  // Any thread, never blocks (a readiness check).
  std::string Failure() const;

  // Publishes `payload` on `channel`, in order with the node's other
  // publishes. While Redis is away it waits in a bounded queue. Any thread.
  void PublishTo(std::string channel, std::string payload);
  // Peers: topics on the channel for all, as "<topic> <node>\n<payload>";
  // a node skips its own.
  void Publish(std::string_view topic, std::string_view payload) override;
  void Subscribe(std::string topic, Handler handler) override;
  void WhenNodeGone(NodeHandler handler, NodeHandler reaper) override;

  // Messages dropped from that queue so far.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  Node(boost::asio::any_io_executor executor, NodeOptions options, OnMessage onMessage, Log log);

  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<bool> Join();
  boost::asio::awaitable<void> LeaveSteps(std::function<void()> done);
  boost::asio::awaitable<bool> Ask(redis::Connection& connection, std::vector<std::string> args);
  void Lost(const std::string& why);
  void FlushQueue();
  void Receive(std::string_view channel, std::string_view payload);
  boost::asio::awaitable<void> WatchOthers();
  void Gone(std::string_view node);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const NodeOptions options_;
  const std::string id_;
  const std::string started_;
  OnMessage onMessage_;
  Log log_;
  std::map<std::string, Handler, std::less<>> topics_;  // fixed once started
  std::vector<NodeHandler> goneHandlers_, reapers_;     // fixed once started

  // The strand only.
  std::shared_ptr<redis::Connection> commands_, subscriber_;
  boost::asio::steady_timer pause_;
  bool joined_ = false;
  bool leaving_ = false;
  bool lostLogged_ = false;
  std::deque<std::pair<std::string, std::string>> queued_;

  mutable std::mutex failureMutex_;
  std::string failure_ = "not connected yet";
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace cluster
