// The process-wide configuration store and the rserver.conf file format.
//
// A pair is read only from a line that begins with it: a key of two or more
// letters, digits or underscores (its first character neither "#" nor white
// space), one or more separator characters, then the value up to the first
// white space. Every other line is ignored; the last pair of a key wins.
//
// The store is filled on the start-up thread (defaults, file, derived values)
// and only read afterwards, so it needs no lock. Start-up reads it to build
// the options of the server, its features and its outbound clients
// (execution/settings.hpp) and to set the logger's detailed WebSocket log
// switch (websocket_log.hpp); these read no setting themselves.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace config {

// Key names of rserver.conf, and the internal keys set by start-up.
namespace key {
inline constexpr std::string_view kRserverURL = "rserverURL";
inline constexpr std::string_view kNodePort = "nodePort";
inline constexpr std::string_view kPortRange = "PortRange";
inline constexpr std::string_view kNodeAllowHosts = "nodeAllowHosts";
inline constexpr std::string_view kNodeSSLCert = "nodeSSLCert";
inline constexpr std::string_view kNodeSSLKey = "nodeSSLKey";
inline constexpr std::string_view kNodeSSLCa = "nodeSSLCa";
inline constexpr std::string_view kNodeBasicUser = "nodeBasicUser";
inline constexpr std::string_view kNodeBasicPassword = "nodeBasicPassword";
inline constexpr std::string_view kNodeNTLMUser = "nodeNTLMUser";
inline constexpr std::string_view kNodeNTLMPassword = "nodeNTLMPassword";
inline constexpr std::string_view kNodeWebhookURL = "nodeWebhookURL";
inline constexpr std::string_view kSvwrCGIURL = "svwrCGIURL";
inline constexpr std::string_view kGptHTTPTimeout = "gptHTTPTimeout";
inline constexpr std::string_view kGptHTTPMaxConnection = "gptHTTPMaxConnection";
inline constexpr std::string_view kGptProxyServerName = "gptProxyServerName";
inline constexpr std::string_view kGptProxyServerPort = "gptProxyServerPort";
inline constexpr std::string_view kGptProxyServerAuthUser = "gptProxyServerAuthUser";
inline constexpr std::string_view kGptProxyServerAuthPassword = "gptProxyServerAuthPassword";
inline constexpr std::string_view kGptAzureDomain = "gptAzureDomain";
inline constexpr std::string_view kLogDir = "LogDir";
inline constexpr std::string_view kLogRotateTime = "LogRotateTime";
inline constexpr std::string_view kFileRetentionPeriod = "FileRetentionPeriod";
inline constexpr std::string_view kAllWebSocketLog = "AllWebSocketLog";
inline constexpr std::string_view kNodeDrainSeconds = "nodeDrainSeconds";
inline constexpr std::string_view kNodeRedisURL = "nodeRedisURL";
inline constexpr std::string_view kConfigPath = "__configPath";
}  // namespace key

// The host name that stands for the loopback addresses.
inline constexpr std::string_view kLoopbackHostName = "localhost";

class Config {
 public:
  // Reads the file and adds its pairs; a file that can't be read is returned
  // as the error (code set, e.g. ENOENT) and leaves the store unchanged.
  common::Status Load(const std::string& path, std::string_view separators);

  // Rewrites one key's value in the file, keeping the rest of it (comments
  // included); appends the pair when no line holds the key with a value.
  // The store in memory is not changed.
  static common::Status Write(const std::string& path, std::string_view separators,
                              std::string_view key, std::string_view value);

  // Parses a file's text into pairs (the last pair of a key wins).
  static std::map<std::string, std::string, std::less<>> Parse(std::string_view text,
                                                               std::string_view separators);

  const std::string& Get(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  bool Has(std::string_view key) const;
  void Clear() { values_.clear(); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// The process's store.
Config& Store();

// Shorthand for Store().Get(key).
inline const std::string& Get(std::string_view key) {
  return Store().Get(key);
}

// Puts the built-in defaults of the keys that have one into the store.
void SetDefaults(Config& config);

// Derives svwrCGIURL from nodeWebhookURL when the store holds none:
// the webhook URL up to and including its last "/", then "vcviewer.exe".
void DeriveValues(Config& config);

// The configuration summary: the text of the second record that start-up
// writes to the "info" logger, password values masked.
std::string Summary(const Config& config);

// Writes "Starting server." and the summary to the "info" logger.
void LoggingOfConfiguration();

}  // namespace config
