// Every key of rserver.conf that tidewire reads, in one table. `tidewire
// check` reports any other key as unknown (a likely typo) and never prints
// the value of a secret one. A module that reads a new key adds its row
// here, next to the rows of its neighbours.
#pragma once

#include <span>
#include <string_view>

namespace execution {

struct KnownKey {
  std::string_view name;
  // The value is a password, an access key or the like: never shown.
  bool secret = false;
  // Set by start-up itself; a value in the file is not used.
  bool internal = false;
};

// The table, in the order of the configuration summary, then the rest.
std::span<const KnownKey> KnownKeys();

// The row of `name` (keys are case-sensitive), or null.
const KnownKey* FindKnownKey(std::string_view name);

}  // namespace execution
