// Replies of a Redis server from arbitrary bytes, fed in two pieces at a
// point the first byte chooses: the reader yields the same replies as when
// fed whole, or fails the same way; and the bytes read as a nodeRedisURL
// give an address or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cluster/redis_protocol.hpp"

namespace {

using cluster::redis::Reply;
using cluster::redis::ReplyReader;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Same(const Reply& a, const Reply& b) {
  if (a.type != b.type || a.text != b.text || a.integer != b.integer ||
      a.elements.size() != b.elements.size())
    return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i)
    if (!Same(a.elements[i], b.elements[i])) return false;
  return true;
}

// The replies, and whether reading ended in an error.
std::pair<std::vector<Reply>, bool> ReadAll(const char* data, std::size_t size, std::size_t split) {
  ReplyReader reader;
  std::vector<Reply> replies;
  for (auto [from, to] : {std::pair{std::size_t{0}, split}, std::pair{split, size}}) {
    if (!reader.Feed(data + from, to - from).ok()) return {replies, true};
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) return {replies, true};
      if (!*next) break;
      replies.push_back(std::move(**next));
    }
  }
  return {replies, false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  std::size_t length = size - 1;
  std::size_t split = length == 0 ? 0 : data[0] % (length + 1);
  auto whole = ReadAll(bytes, length, length);
  auto pieces = ReadAll(bytes, length, split);
  Check(whole.second == pieces.second);
  Check(whole.first.size() == pieces.first.size());
  for (std::size_t i = 0; i < whole.first.size(); ++i) Check(Same(whole.first[i], pieces.first[i]));

  auto address = cluster::redis::ParseUrl(std::string(bytes, length));
  if (address.ok()) Check(!address->host.empty() && address->port != 0);
  return 0;
}
