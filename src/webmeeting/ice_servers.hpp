// The ICE server list handed to browsers in every relayed offer and every
// answer to "get_offerable_clients": a built-in entry, read over by the
// optional file iceservers.conf beside rserver.conf. Built once at start-up,
// read-only afterwards (so read without a lock).
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace webmeeting {

struct IceServerConfigJSON {
  std::vector<std::string> Urls;  // "urls"
  std::string Credential;         // "credential"
  std::string UserName;           // "username"
};

// The values of the built-in entry (rserver.conf's keys of settings.hpp).
struct IceServerDefaults {
  std::string domain;      // ICE host domain; empty: no built-in entry
  std::string user;        // default TURN user name
  std::string credential;  // default TURN credential
};

inline constexpr const char* kIceServersFileName = "iceservers.conf";

class IceServerConfig {
 public:
  // One empty entry.
  IceServerConfig();

  // Builds the built-in list and reads iceservers.conf of `directory` (the
  // configuration file's) over it; logs the resulting list to "info" with
  // the credentials masked. Returns a read or parse error (the list is
  // usable whatever the result).
  common::Status Load(const std::string& directory, const IceServerDefaults& defaults);
  // Reads the text of an iceservers.conf over the list; returns the parse
  // error (the list is usable whatever the result). Logs nothing.
  common::Status Read(const std::string& content);

  const std::vector<IceServerConfigJSON>& Data() const { return data_; }
  // The list as JSON: [{"urls":[..],"credential":"..","username":".."},..].
  const std::string& JSON() const { return json_; }
  // The same with every non-empty credential shown as "********".
  std::string MaskedJSON() const;

 private:
  void SetDefaultConfig(const IceServerDefaults& defaults);
  common::Status Parse(const std::string& content);
  std::string Encode(bool mask) const;

  std::vector<IceServerConfigJSON> data_;
  // Without a host domain there is no built-in entry, but the default TURN
  // user and credential still fill the first file entry's missing members.
  IceServerConfigJSON firstEntryDefaults_;
  std::string json_;
};

}  // namespace webmeeting
