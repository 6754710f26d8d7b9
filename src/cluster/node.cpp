/*
 * Keeps one process joined to a Redis-backed cluster, passes messages between nodes and takes over
 * from nodes that died. Run is one long coroutine: it calls Join until that succeeds, then renews
 * the node's key and looks at the other nodes once per heartbeat until Lost or Leave wakes it.
 * Connection state, the queue and the flags belong to strand_; the connections run on strands of
 * their own, so their close reports are dispatched over, while incoming messages are handled where
 * they arrive. Handlers therefore have to be registered before Start.
 */
#include "cluster/node.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>

namespace cluster {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Sixteen hex digits drawn one by one, so 10 becomes 'a'. A restarted process gets a new id and
// counts as another node. Receive splits on a space and a newline, so an id must contain neither.
std::string NewNodeId() {
  std::random_device random;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id(16, '0');
  for (char& c : id) c = "0123456789abcdef"[digit(random)];
  return id;
}

}  // namespace

std::string NodeKey(std::string_view node) {
  return "tw:node:" + std::string(node);
}

std::string MailboxChannel(std::string_view node) {
  return "tw:n:" + std::string(node);
}

// The claim has a key of its own, apart from tw:node:, so claiming a dead node does not make it
// look alive again.
std::string ReapKey(std::string_view node) {
  return "tw:reap:" + std::string(node);
}

namespace {

// What leaving takes out of Redis: the node's key and its set entry.
std::vector<std::vector<std::string>> LeaveCommands(const std::string& node) {
  return {{"DEL", NodeKey(node)}, {"SREM", std::string(kNodesKey), node}};
}

}  // namespace

common::Status RemoveNode(const redis::Address& address, const std::string& node,
                          std::chrono::milliseconds limit) {
  return redis::RunCommands(address, LeaveCommands(node), limit);
}

std::shared_ptr<Node> Node::Create(asio::any_io_executor executor, NodeOptions options,
                                   OnMessage onMessage, Log log) {
  return std::shared_ptr<Node>(
      new Node(std::move(executor), std::move(options), std::move(onMessage), std::move(log)));
}

Node::Node(asio::any_io_executor executor, NodeOptions options, OnMessage onMessage, Log log)
    : strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      id_(NewNodeId()),
      started_(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count())),
      onMessage_(std::move(onMessage)),
      log_(std::move(log)),
      pause_(strand_) {}

void Node::Start() {
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->Run(); }, asio::detached);
}

std::string Node::Failure() const {
  std::lock_guard lock(failureMutex_);
  return failure_;
}

asio::awaitable<void> Node::Run() {
  auto self = shared_from_this();
  auto pause = options_.retryFirst;
  while (!leaving_) {
    if (co_await Join()) {
      pause = options_.retryFirst;
      // The upkeep: the node's key renewed each heartbeat, until the
      // connection is lost (Lost cancels the pause) or the node leaves.
      while (joined_ && !leaving_) {
        error_code ec;
        pause_.expires_after(options_.heartbeat);
        co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // An expired pause and a cancelled one both arrive here, so the flags decide, not ec.
        if (!joined_ || leaving_) break;
        std::vector<std::string> renew{"SET", NodeKey(id_), started_, "PX",
                                       std::to_string(options_.expiry.count())};
        bool renewed = co_await Ask(*commands_, std::move(renew));
        if (!renewed) {
          Lost("the node's key could not be renewed");
          break;
        }
        co_await WatchOthers();
      }
    }
    if (leaving_) break;
    error_code ec;
    pause_.expires_after(pause);
    co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // With the defaults the pauses run 500, 1000, 2000, 4000, then 5000 ms; a successful join
    // starts them over.
    pause = std::min(pause * 2, options_.retryMost);
  }
}

asio::awaitable<bool> Node::Join() {
  auto self = shared_from_this();
  if (commands_) commands_->Close();
  if (subscriber_) subscriber_->Close();
  asio::any_io_executor executor = strand_.get_inner_executor();
  commands_ = redis::Connection::Create(executor, options_.address);
  subscriber_ = redis::Connection::Create(executor, options_.address);
  // The node owns the connections and they own these handlers, so a shared pointer here would keep
  // them all alive in a circle. Inside the handler `c` is only compared, so it may outlive its
  // connection.
  std::weak_ptr<Node> weak = self;
  for (redis::Connection* c : {commands_.get(), subscriber_.get()}) {
    c->SetOnClosed([weak, c](const common::Error& error) {
      auto node = weak.lock();
      if (!node) return;
      asio::dispatch(node->strand_, [node, c, text = error.text] {
        // Only the connections of now count; a replaced one's end does not.
        if (c == node->commands_.get() || c == node->subscriber_.get()) node->Lost(text);
      });
    });
  }
  subscriber_->SetOnMessage([weak](std::string_view channel, std::string_view payload) {
    if (auto node = weak.lock()) node->Receive(channel, payload);
  });

  auto openCommands = commands_->Open(options_.answerLimit);
  common::Status opened = co_await std::move(openCommands);
  if (opened.ok()) {
    auto openSubscriber = subscriber_->Open(options_.answerLimit);
    opened = co_await std::move(openSubscriber);
  }
  if (!opened.ok()) {
    Lost(opened.error().text);
    co_return false;
  }
  // Listening comes before presence, so the mailbox is subscribed by the time others find this
  // node in the set. The channels go in separate commands because Redis confirms each with its own
  // reply, and Connection pairs one reply with one command.
  std::vector<std::vector<std::string>> steps = {
      {"SUBSCRIBE", MailboxChannel(id_)},
      {"SUBSCRIBE", std::string(kAllChannel)},
  };
  for (auto& step : steps)
    if (!co_await Ask(*subscriber_, std::move(step))) co_return false;
  steps = {
      {"SADD", std::string(kNodesKey), id_},
      {"SET", NodeKey(id_), started_, "PX", std::to_string(options_.expiry.count())},
  };
  for (auto& step : steps)
    if (!co_await Ask(*commands_, std::move(step))) co_return false;
  // Leave may have run during the awaits above; setting joined_ now would mark a node as joined
  // whose connections are being closed.
  if (leaving_) co_return false;
  joined_ = true;
  {
    std::lock_guard lock(failureMutex_);
    failure_.clear();
  }
  if (log_)
    log_(std::string(lostLogged_ ? "Connected to Redis again" : "Joined the cluster") + " at " +
         options_.address.Display() + " as node " + id_ + ".");
  // The flag picks the wording above, so it is reset only now. No await lies between joined_ =
  // true and FlushQueue, so newer messages cannot overtake the queued ones.
  lostLogged_ = false;
  FlushQueue();
  co_return true;
}

// One command of the node's upkeep, answered within the limit; otherwise
// the connection is closed (which counts as lost). True when it succeeded.
asio::awaitable<bool> Node::Ask(redis::Connection& connection, std::vector<std::string> args) {
  auto held = connection.shared_from_this();
  asio::steady_timer limit(strand_, options_.answerLimit);
  // A cancelled timer reports an error and does nothing. On expiry the close makes the waiting
  // command fail, which ends the co_await below.
  limit.async_wait([held](error_code ec) {
    if (!ec) held->Close();
  });
  auto command = held->Command(std::move(args));
  common::Result<redis::Reply> reply = co_await std::move(command);
  limit.cancel();
  // A refusal leaves the connection open, so it has to be reported here; a broken connection
  // reports itself through SetOnClosed.
  if (reply.ok() && reply->IsError()) Lost("Redis refused a command: " + reply->text);
  co_return reply.ok() && !reply->IsError();
}

// Runs on the strand and may be called several times for one loss: the first call writes the log
// line, later ones replace the failure text without logging. Cancelling the pause wakes Run out of
// its heartbeat.
void Node::Lost(const std::string& why) {
  if (leaving_) return;  // the connections' end is the leaving's own
  bool wasJoined = joined_;
  joined_ = false;
  {
    std::lock_guard lock(failureMutex_);
    failure_ = why;
  }
  if (!lostLogged_ && log_) {
    log_((wasJoined ? "Lost the connection to Redis at " : "Cannot reach Redis at ") +
         options_.address.Display() + ": " + why + ". Trying again until it answers.");
    lostLogged_ = true;
  }
  pause_.cancel();
  if (commands_) commands_->Close();
  if (subscriber_) subscriber_->Close();
}

void Node::PublishTo(std::string channel, std::string payload) {
  // dispatch runs at once when the caller is already on the strand, so WatchOthers gets its
  // PUBLISH out ahead of its SREM.
  asio::dispatch(strand_, [self = shared_from_this(), channel = std::move(channel),
                           payload = std::move(payload)]() mutable {
    if (self->joined_) {
      self->commands_->SendForget({"PUBLISH", std::move(channel), std::move(payload)});
      return;
    }
    if (self->queued_.size() >= self->options_.maxQueued) {
      self->queued_.pop_front();
      self->dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    self->queued_.emplace_back(std::move(channel), std::move(payload));
  });
}

void Node::Publish(std::string_view topic, std::string_view payload) {
  std::string message;
  message.reserve(topic.size() + id_.size() + 2 + payload.size());
  message.append(topic).append(" ").append(id_).append("\n").append(payload);
  PublishTo(std::string(kAllChannel), std::move(message));
}

// emplace keeps the first handler of a topic; a second one for it is ignored. Receive reads the
// map on another strand without a lock, so calls belong before Start.
void Node::Subscribe(std::string topic, Handler handler) {
  topics_.emplace(std::move(topic), std::move(handler));
}

void Node::Receive(std::string_view channel, std::string_view payload) {
  if (channel != kAllChannel) {
    if (onMessage_) onMessage_(channel, payload);
    return;
  }
  // For "t ab\nhi" the space is at 1 and the newline at 4: topic "t", sender "ab" (4 - 1 - 1 = 2
  // characters), payload "hi". Only the first of each counts, so the payload may hold both, but a
  // topic may not contain a space.
  auto space = payload.find(' ');
  auto newline = payload.find('\n');
  if (space == std::string_view::npos || newline == std::string_view::npos || newline < space)
    return;  // not ours
  std::string_view topic = payload.substr(0, space);
  std::string_view sender = payload.substr(space + 1, newline - space - 1);
  // Redis delivers a publish to its sender too, as this node also subscribes to the channel for
  // all.
  if (sender == id_) return;
  if (topic == kNodeGoneTopic) return Gone(payload.substr(newline + 1));
  auto it = topics_.find(topic);
  if (it != topics_.end()) it->second(payload.substr(newline + 1));
}

void Node::WhenNodeGone(NodeHandler handler, NodeHandler reaper) {
  if (handler) goneHandlers_.push_back(std::move(handler));
  if (reaper) reapers_.push_back(std::move(reaper));
}

// Each member of the node set without its key is dead. The first node to
// claim it reaps it: runs the reapers, tells every node, and takes it out
// of the set.
asio::awaitable<void> Node::WatchOthers() {
  auto self = shared_from_this();
  std::vector<std::string> members{"SMEMBERS", std::string(kNodesKey)};
  auto listed = commands_->Command(std::move(members));
  common::Result<redis::Reply> nodes = co_await std::move(listed);
  if (!nodes.ok() || nodes->type != redis::Reply::Type::kArray) co_return;
  for (const redis::Reply& member : nodes->elements) {
    std::string node(member.Text());
    if (node.empty() || node == id_ || !joined_) continue;
    std::vector<std::string> look{"EXISTS", NodeKey(node)};
    auto exists = commands_->Command(std::move(look));
    common::Result<redis::Reply> alive = co_await std::move(exists);
    if (!alive.ok() || alive->integer != 0) continue;
    // NX lets one node alone create the key, so of several that see the same dead member one gets
    // OK. The claim is left to expire after reapClaim, 60 s by default.
    std::vector<std::string> reap{"SET", ReapKey(node), id_,
                                  "NX",  "PX",          std::to_string(options_.reapClaim.count())};
    auto claim = commands_->Command(std::move(reap));
    common::Result<redis::Reply> claimed = co_await std::move(claim);
    if (!claimed.ok() || claimed->Text() != "OK") continue;  // another node reaps it
    if (log_) log_("Node " + node + " stopped answering; this node takes over what it owed.");
    for (const NodeHandler& reaper : reapers_) reaper(node);
    Publish(kNodeGoneTopic, node);
    // Receive skips this node's own notice, so its handlers are called directly.
    Gone(node);
    commands_->SendForget({"SREM", std::string(kNodesKey), node});
  }
}

// Reached from the node's strand through WatchOthers and from the subscriber connection's strand
// through Receive, so handlers must cope with either.
void Node::Gone(std::string_view node) {
  for (const NodeHandler& handler : goneHandlers_) handler(node);
}

void Node::FlushQueue() {
  for (auto& [channel, payload] : queued_)
    commands_->SendForget({"PUBLISH", std::move(channel), std::move(payload)});
  queued_.clear();
  queued_.shrink_to_fit();
}

void Node::Leave(std::function<void()> done) {
  asio::co_spawn(
      strand_, [self = shared_from_this(), done] { return self->LeaveSteps(done); },
      asio::detached);
}

asio::awaitable<void> Node::LeaveSteps(std::function<void()> done) {
  auto self = shared_from_this();
  // Set first: Lost then ignores the closing connections, and Run ends when its cancelled pause
  // wakes.
  leaving_ = true;
  pause_.cancel();
  if (joined_) {
    std::vector<std::vector<std::string>> steps = LeaveCommands(id_);
    // If a command fails the rest is skipped; a key still there runs out by its expiry, and
    // another node can then reap the entry.
    for (auto& step : steps)
      if (!co_await Ask(*commands_, std::move(step))) break;
  }
  joined_ = false;
  {
    std::lock_guard lock(failureMutex_);
    failure_ = "left the cluster";
  }
  if (commands_) commands_->Close();
  if (subscriber_) subscriber_->Close();
  if (done) done();
}

}  // namespace cluster
