// The cluster's settings from rserver.conf: with nodeRedisURL the process
// joins the nodes that share that Redis (docs/cluster.md); without it,
// none (a single process, as before).
#pragma once

#include <optional>

#include "cluster/node.hpp"
#include "common/result.hpp"
#include "config/config.hpp"

namespace execution {

// None without the setting; an error (logged to "error", the password
// never shown) when the URL can't be read.
common::Result<std::optional<cluster::NodeOptions>> ClusterFromConfig(
    const config::Config& settings);

}  // namespace execution
