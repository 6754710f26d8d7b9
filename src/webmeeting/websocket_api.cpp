// The reply object of the web meeting's message handlers.
#include "webmeeting/websocket_api.hpp"

namespace webmeeting {

// The usual failure reply holds just these two members; Answer adds "result" before it is sent.
Reply Reply::Failure(std::string_view reason, std::string_view type) {
  Reply reply;
  reply.Set("reason", common::json::Value(reason)).Set("type", common::json::Value(type));
  return reply;
}

Reply Reply::OfType(std::string_view type) {
  Reply reply;
  reply.Set("type", common::json::Value(type));
  return reply;
}

// A key set twice keeps the last value, whether it was set as a value or as raw JSON.
Reply& Reply::Set(std::string key, common::json::Value value) {
  members_.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

Reply& Reply::SetRaw(std::string key, std::string json) {
  members_.insert_or_assign(std::move(key), RawJSON{std::move(json)});
  return *this;
}

// The map's order gives the key order, so Failure("unknown", "connect") encodes as
// {"reason":"unknown","type":"connect"} however it was filled.
std::string Reply::Encode() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members_) {
    if (!first) out += ',';
    first = false;
    common::json::AppendString(out, key);
    out += ':';
    // Raw text goes out unchecked and unescaped, so SetRaw needs one complete JSON value.
    if (const auto* raw = std::get_if<RawJSON>(&value))
      out += raw->text;
    else
      common::json::AppendValue(out, std::get<common::json::Value>(value));
  }
  out += '}';
  return out;
}

}  // namespace webmeeting
