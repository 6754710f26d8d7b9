// The reply object of a web meeting handler: members written with their
// keys in ascending byte order; a member may hold an already encoded JSON
// text (a fixed record such as the video quality or the ICE server list).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "common/json.hpp"
#include "common/result.hpp"

namespace webmeeting::websocketAPI {

class Reply {
 public:
  Reply() = default;
  // {"reason":<reason>,"type":<type>} (the usual failure reply).
  static Reply Failure(std::string_view reason, std::string_view type);
  static Reply OfType(std::string_view type);

  Reply& Set(std::string key, common::json::Value value);
  Reply& SetRaw(std::string key, std::string json);

  std::string Encode() const;
  bool Has(const std::string& key) const { return members_.count(key) != 0; }

 private:
  struct RawJSON {
    std::string text;
  };
  std::map<std::string, std::variant<common::json::Value, RawJSON>> members_;
};

// What a handler returns: the reply and, on failure, the error.
struct HandlerResult {
  Reply reply;
  std::optional<common::Error> error;
  // The handler has written its reply itself (it had to go out at a
  // particular moment); the dispatcher writes nothing.
  bool replied = false;

  static HandlerResult Replied() { return {Reply{}, std::nullopt, true}; }
  static HandlerResult Ok(Reply reply) { return {std::move(reply), std::nullopt}; }
  static HandlerResult Fail(Reply reply, common::Error error) {
    return {std::move(reply), std::move(error)};
  }
};

}  // namespace webmeeting::websocketAPI
