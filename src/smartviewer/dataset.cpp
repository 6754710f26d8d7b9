#include "smartviewer/dataset.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace smartviewer {

Meeting* Dataset::FindMeeting(const std::string& id) const {
  auto it = Meetings.find(id);
  return it == Meetings.end() ? nullptr : it->second.get();
}

namespace {

void AppendTextForm(std::string& out, const common::json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::string:
      out += value.get_string();
      return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      common::json::AppendNumber(out, value.to_number<double>());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ' ';
        first = false;
        AppendTextForm(out, element);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& member : value.get_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ' ';
        first = false;
        out += member->key();
        out += ':';
        AppendTextForm(out, member->value());
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string TextForm(const common::json::Value& value) {
  std::string out;
  AppendTextForm(out, value);
  return out;
}

std::string TextForm(const std::unordered_map<std::string, SessionPtr>& members) {
  std::map<std::string, std::string> sorted;
  for (const auto& [user, session] : members)
    sorted.emplace(user, session ? RemoteAddress(*session) : "<nil>");
  std::string out = "map[";
  bool first = true;
  for (const auto& [user, remote] : sorted) {
    if (!first) out += ' ';
    first = false;
    out += user + ":" + remote;
  }
  out += ']';
  return out;
}

std::string RemoteAddress(const integratedServer::Session& session) {
  const auto& remote = session.Request().remote;
  if (remote.address().is_v6())
    return fmt::format("[{}]:{}", remote.address().to_string(), remote.port());
  return fmt::format("{}:{}", remote.address().to_string(), remote.port());
}

}  // namespace smartviewer
