// The Redis protocol (RESP2) as the cluster speaks it: commands encoded as
// arrays of bulk strings, replies read by hiredis's reader into Reply
// values, and the address of a Redis server taken from a redis:// URL.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

struct redisReader;

namespace cluster::redis {

// One reply of the server.
struct Reply {
  enum class Type { kString, kStatus, kError, kInteger, kNil, kArray };
  Type type = Type::kNil;
  std::string text;             // kString, kStatus, kError
  long long integer = 0;        // kInteger
  std::vector<Reply> elements;  // kArray

  bool IsError() const { return type == Type::kError; }
  // The text of a string or status reply; empty for the other kinds.
  std::string_view Text() const {
    return type == Type::kString || type == Type::kStatus ? std::string_view(text)
                                                          : std::string_view();
  }
};

// A command and its arguments as the server reads them: an array of bulk
// strings, appended to `out`.
void AppendCommand(std::string& out, std::span<const std::string_view> args);
std::string EncodeCommand(std::span<const std::string_view> args);
inline std::string EncodeCommand(std::initializer_list<std::string_view> args) {
  return EncodeCommand(std::span<const std::string_view>(args.begin(), args.size()));
}

// Turns the bytes a server sends into replies. A reply may arrive in any
// number of pieces; Next yields each reply once it is complete.
class ReplyReader {
 public:
  // Bounds on what one reply may hold: bytes buffered while it is
  // incomplete, and elements of one array. A server that sends more is
  // treated as broken (Feed or Next fails) rather than followed.
  static constexpr std::size_t kMaxPendingBytes = 64u << 20;
  static constexpr int kMaxArrayElements = 1 << 20;

  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  common::Status Feed(const char* data, std::size_t size);
  // The next complete reply, or none while more bytes are needed. After an
  // error the reader is broken: the connection it reads must be closed.
  common::Result<std::optional<Reply>> Next();

 private:
  redisReader* reader_;
  std::size_t pending_ = 0;  // bytes fed since the last complete reply
  bool broken_ = false;
};

// Where a Redis server is: redis://[[user]:password@]host[:port][/db].
struct Address {
  std::string host;
  unsigned short port = 6379;
  std::string user;      // with a password only (Redis 6 ACL users)
  std::string password;  // never logged
  int database = 0;

  // The address without the password, for logs.
  std::string Display() const;
};
common::Result<Address> ParseUrl(std::string_view url);

}  // namespace cluster::redis
