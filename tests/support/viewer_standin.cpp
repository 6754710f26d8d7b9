/*
 * Plays a CGI program that answers GET queries with JSON. The responder set in the constructor
 * passes each request to Answer, which checks method, path, query, cookie and token in that order
 * and then builds the reply from tables filled by the test. A broken rule gives 400 and an entry
 * in faults_, while an unknown session or meeting is an ordinary 200 with status "ng". One mutex
 * guards the tables and the faults, and Answer holds it from start to end.
 */
#include "viewer_standin.hpp"

#include <fmt/format.h>

namespace support {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not what the server writes
}

// Form decoding; false on a malformed escape.
bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // For "%4" i + 2 equals the size, so the cut-off escape is refused before text[i + 2] is
      // read.
      if (i + 2 >= text.size() || Hex(text[i + 1]) < 0 || Hex(text[i + 2]) < 0) return false;
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign; it goes straight to out and isn't taken for a
      // space.
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return true;
}

// `members` is put right behind the status, so it must be empty or begin with a comma.
WebhookAnswer Ok(const std::string& members) {
  return WebhookAnswer{200, R"({"status":"ok")" + members + "}"};
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

ViewerCgiStandIn::ViewerCgiStandIn() {
  // The lambda keeps `this`. server_ is the last member and so is destroyed first, while the
  // tables and the mutex still exist.
  server_.SetResponder([this](const WebhookRequest& request) { return Answer(request); });
}

std::string ViewerCgiStandIn::Url() const {
  return fmt::format("http://127.0.0.1:{}/scripts/vcor/vcviewer.exe", server_.Port());
}

std::string ViewerCgiStandIn::Escape(const std::string& text) {
  std::string out;
  // As unsigned char a byte above 127 is valid for isalnum and prints as two digits: 0xE9 becomes
  // "%E9".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

void ViewerCgiStandIn::AddUser(const std::string& sessionId, User user) {
  std::lock_guard lock(mutex_);
  users_[sessionId] = std::move(user);
}

void ViewerCgiStandIn::AddMeeting(const std::string& module, const std::string& id,
                                  MeetingDetail detail) {
  std::lock_guard lock(mutex_);
  meetings_[{module, id}] = std::move(detail);
}

void ViewerCgiStandIn::SetParticipants(const std::string& module, const std::string& dataId,
                                       std::vector<std::string> ids) {
  std::lock_guard lock(mutex_);
  // The key holds the data id that svwrmeetingdetail reports, not the id the meeting was added
  // under.
  participants_[{module, dataId}] = std::move(ids);
}

void ViewerCgiStandIn::Override(const std::string& cmd, WebhookAnswer answer) {
  std::lock_guard lock(mutex_);
  overrides_[cmd] = std::move(answer);
}

std::vector<std::string> ViewerCgiStandIn::Faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

WebhookAnswer ViewerCgiStandIn::Answer(const WebhookRequest& request) {
  std::lock_guard lock(mutex_);
  // Runs with mutex_ already held, so it writes to faults_ directly; the mutex isn't recursive.
  auto fault = [&](const std::string& what) {
    faults_.push_back(what + " in " + request.method + " " + request.target);
    return WebhookAnswer{400, R"({"status":"ng"})"};
  };
  if (request.method != "GET") return fault("method");
  auto question = request.target.find('?');
  if (question == std::string::npos) return fault("no query");
  if (request.target.substr(0, question) != "/scripts/vcor/vcviewer.exe") return fault("path");

  // The query: escaped pairs, keys ascending. A key may repeat (a token
  // that names a parameter is that parameter's second value); the first
  // value is the parameter's own.
  std::map<std::string, std::vector<std::string>> values;
  std::size_t pairs = 0;
  std::string query = request.target.substr(question + 1), previous;
  // `<=` allows one more pass when `at` equals the size: an empty query or a trailing "&" then
  // yields an empty pair, which has no "=" and is a fault. After the last real pair `at` is size +
  // 1 and the loop ends.
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    auto eq = pair.find('=');
    std::string key, value;
    if (eq == std::string::npos || !Unescape(pair.substr(0, eq), key) ||
        !Unescape(pair.substr(eq + 1), value))
      return fault("pair [" + pair + "]");
    // Escaping the decoded text again leaves one accepted spelling: "%41" decodes to "A", which
    // Escape writes as "A", and "%20" would have to be "+".
    if (Escape(key) != pair.substr(0, eq) || Escape(value) != pair.substr(eq + 1))
      return fault("escaping of [" + pair + "]");
    if (key < previous) return fault("key order");
    previous = key;
    values[key].push_back(value);
    // Repeated keys count too, so the checks per command notice a surplus pair.
    ++pairs;
    at = end + 1;
  }
  std::map<std::string, std::string> params;
  for (const auto& [key, list] : values) params[key] = list.front();

  // The cookie: vczSid=<escaped session id>.
  auto cookie = request.headers.find("cookie");
  if (cookie == request.headers.end() || cookie->second.rfind("vczSid=", 0) != 0)
    return fault("cookie");
  // 7 is the length of "vczSid=". A second cookie behind it would bring in ";", which the escaping
  // check refuses.
  std::string rawSid = cookie->second.substr(7), sid;
  if (!Unescape(rawSid, sid) || Escape(sid) != rawSid) return fault("cookie escaping");
  auto user = users_.find(sid);
  if (user == users_.end()) return WebhookAnswer{200, R"({"status":"ng","reason":"no session"})"};
  auto token = values.find(user->second.token);
  // With the token "id", "id=5&id=1" passes: the last value is the token's "1", and the first, 5,
  // is what params holds.
  if (token == values.end() || token->second.back() != "1") return fault("token parameter");

  std::string cmd = params.count("cmd") ? params["cmd"] : "";
  std::size_t expected = 2;  // cmd and the token
  // An override comes after the checks above but before those of the command's own parameters.
  if (auto o = overrides_.find(cmd); o != overrides_.end()) return o->second;
  if (cmd == "svwrlogindetail") {
    if (pairs != expected) return fault("parameters");
    return Ok(",\"id\":" + Quote(user->second.id) +
              ",\"user_type\":" + Quote(user->second.userType));
  }
  if (cmd == "svwrmeetingdetail") {
    if (pairs != expected + 2 || !params.count("module") || !params.count("id"))
      return fault("parameters");
    auto meeting = meetings_.find({params["module"], params["id"]});
    if (meeting == meetings_.end())
      return WebhookAnswer{200, R"({"status":"ng","reason":"no meeting"})"};
    return Ok(",\"data_id\":" + Quote(meeting->second.dataId) +
              ",\"presenter_id\":" + Quote(meeting->second.presenterId) +
              ",\"current_status\":" + Quote(meeting->second.currentStatus));
  }
  if (cmd == "svwrmeetingparticipantslist") {
    if (pairs != expected + 2 || !params.count("module") || !params.count("data_id"))
      return fault("parameters");
    auto list = participants_.find({params["module"], params["data_id"]});
    // Participants that were never set give a 500, whereas a list set empty gives "item":[].
    if (list == participants_.end()) return WebhookAnswer{500, "no list"};
    std::string items;
    for (const auto& id : list->second)
      items += (items.empty() ? "" : ",") + std::string("{\"id\":") + Quote(id) + "}";
    return Ok(",\"list\":{\"item\":[" + items + "]}");
  }
  return fault("cmd");
}

}  // namespace support
