/*
 * Builds the list of STUN/TURN servers for browsers and keeps it both as entries and as encoded
 * JSON. Load first sets the built-in entry, then Read lets Parse lay the file's entries over it by
 * position, so a file entry can change one member and keep the others. Because json_ is a stored
 * encoding of data_, each path that changes data_ has to end with Encode(false); the masked form
 * is encoded on demand for the log.
 */
#include "webmeeting/ice_servers.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "common/text.hpp"
#include "logger/logger.hpp"
#include "webmeeting/settings.hpp"

namespace webmeeting {
namespace {

namespace json = common::json;

bool KeyIs(std::string_view key, std::string_view name) {
  return common::EqualsIgnoreCase(key, name);
}

// Reads one file entry over `entry`: members the entry does not give (or
// gives with another kind) keep their values.
bool ReadEntry(const json::Object& object, IceServerConfigJSON& entry) {
  bool allRead = true;
  for (const auto& member : object) {
    const auto& value = member.value();
    if (KeyIs(member.key(), "urls")) {
      // A null "urls" empties the list, whereas a null credential or user name further down leaves
      // the old value standing.
      if (value.is_null()) {
        entry.Urls.clear();
      } else if (value.is_array()) {
        // The file's list replaces the built-in URLs rather than adding to them. An element that
        // is no string is skipped and reported, and the others are still taken.
        entry.Urls.clear();
        for (const auto& url : value.get_array()) {
          if (url.is_string())
            entry.Urls.emplace_back(url.get_string());
          else
            allRead = false;
        }
      } else {
        allRead = false;
      }
    } else if (KeyIs(member.key(), "credential") || KeyIs(member.key(), "username")) {
      std::string& target = KeyIs(member.key(), "credential") ? entry.Credential : entry.UserName;
      if (value.is_string())
        target = std::string(value.get_string());
      else if (!value.is_null())
        allRead = false;
    }
  }
  return allRead;
}

}  // namespace

IceServerConfig::IceServerConfig() : data_(1) {
  json_ = Encode(false);
}

void IceServerConfig::SetDefaultConfig(const IceServerDefaults& defaults) {
  firstEntryDefaults_ = {};
  firstEntryDefaults_.Credential = defaults.credential;
  firstEntryDefaults_.UserName = defaults.user;
  // With no domain the list is emptied, but the user and credential set above stay in
  // firstEntryDefaults_ for Parse.
  if (defaults.domain.empty()) {
    data_.clear();
    return;
  }
  if (data_.empty()) data_.resize(1);
  // A domain "d" gives "stun:ice001.d:3478" and "turn:ice001.d:3478".
  std::string host = "ice001." + defaults.domain + ":3478";
  data_[0].Urls.push_back("stun:" + host);
  data_[0].Urls.push_back("turn:" + host);
  data_[0].Credential = defaults.credential;
  data_[0].UserName = defaults.user;
}

common::Status IceServerConfig::Parse(const std::string& content) {
  auto decoded = json::Decode(content);
  if (!decoded) return decoded.error();
  if (!decoded->is_array()) return common::Error("json: cannot read a list of ICE servers");
  const auto& list = decoded->get_array();
  // Must come before the resize, which would otherwise create the first entry blank, without the
  // default user and credential.
  if (data_.empty() && !list.empty()) data_.push_back(firstEntryDefaults_);
  // The file decides the length: [] removes the built-in entry too, and with two elements the
  // second starts blank. A text that fails to decode returns earlier and leaves the list as it
  // was.
  data_.resize(list.size());
  bool allRead = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].is_object())
      allRead = ReadEntry(list[i].get_object(), data_[i]) && allRead;
    else if (!list[i].is_null())
      allRead = false;
  }
  if (!allRead) return common::Error("json: some ICE server members have the wrong type");
  return common::Ok();
}

common::Status IceServerConfig::Load(const std::string& directory,
                                     const IceServerDefaults& defaults) {
  SetDefaultConfig(defaults);

  std::string file = directory + "/" + kIceServersFileName;
  std::string content;
  common::Status result;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Taken at once, since building the message below may overwrite errno.
    int error = errno;
    std::string text = "open " + file + ": " + std::strerror(error);
    if (error == ENOENT) {
      logger::Print("info", text);
    } else {
      logger::Print("error", text);
      result = common::Error(text);
    }
  } else {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    content = buffer.str();
  }
  // A missing file leaves the result good, so its empty text still goes to Read. Any other open
  // failure keeps the built-in list, which still has to be encoded.
  if (result)
    result = Read(content);
  else
    json_ = Encode(false);
  // Browsers without any STUN/TURN server can't set up calls across NAT:
  // that is an error of the deployment, not a note.
  if (defaults.domain.empty())
    logger::Printf(data_.empty() ? "error" : "info",
                   "{} is not set: there is no built-in STUN/TURN server for browsers.",
                   kNodeIceHostDomain);
  logger::Printf("info", "ICE servers given to browsers: {}", MaskedJSON());
  return result;
}

common::Status IceServerConfig::Read(const std::string& content) {
  common::Status result = Parse(content);
  // Encoded even after an error, because Parse may already have changed some entries.
  json_ = Encode(false);
  return result;
}

std::string IceServerConfig::Encode(bool mask) const {
  json::Writer w;
  w.BeginArray();
  for (const auto& entry : data_) {
    w.BeginObject().Key("urls").BeginArray();
    for (const auto& url : entry.Urls) w.String(url);
    w.EndArray();
    std::string_view credential = entry.Credential;
    // An empty credential stays empty, so the log shows that none is set; the fixed mask does not
    // give away the length.
    if (mask && !credential.empty()) credential = "********";
    w.Member("credential", credential).Member("username", std::string_view(entry.UserName));
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::string IceServerConfig::MaskedJSON() const {
  return Encode(true);
}

}  // namespace webmeeting
