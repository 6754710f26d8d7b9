// The other nodes of a cluster as a feature sees them (docs/cluster.md):
// messages by topic to every other node. A single process has none, and a
// feature given none keeps everything to itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace integratedServer {

class Peers {
 public:
  using Handler = std::function<void(std::string_view payload)>;
  virtual ~Peers() = default;

  // To every other node, in order with this node's other messages. Any
  // thread, never blocks.
  virtual void Publish(std::string_view topic, std::string_view payload) = 0;
  // `handler` gets the payloads of `topic` that other nodes publish, one at
  // a time, in the order each node published them. Before the node starts.
  virtual void Subscribe(std::string topic, Handler handler) = 0;

  using NodeHandler = std::function<void(std::string_view node)>;
  // A node died (it stopped renewing its presence): `handler` runs on every
  // node once it is known; `reaper` only on the one node that takes over
  // what the dead node owed (its connections' last events). Either may run
  // on any thread. Before the node starts.
  virtual void WhenNodeGone(NodeHandler handler, NodeHandler reaper) = 0;
};

}  // namespace integratedServer
