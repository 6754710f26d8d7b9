// The files of one tidepush run: token file, message files, message and
// warning logs, failed-token file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tidepush {

// The token file: the notification's data and, per language id, the device
// tokens of that language's users (in the file's order).
struct PushToken {
  std::map<std::string, std::string> Data;
  std::vector<std::pair<std::string, std::vector<std::string>>> Token;
};

// A message file: the notification's "title" and "body" (and any other
// text members, which are not used).
struct PushData {
  std::map<std::string, std::string> Notification;
};

// A file descriptor open for appending; closed when it goes out of scope.
class AppendFile {
 public:
  explicit AppendFile(int fd = -1) : fd_(fd) {}
  AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes all of text; the error names the file's path.
  common::Status Write(std::string_view text, const std::string& path) const;

 private:
  int fd_;
};

// Opens path write-only for appending, creating it with mode 0644; when the
// path or a directory on it is missing, creates the directory chain (0755)
// and tries once more.
common::Result<AppendFile> OpenFilePath(const std::string& path);

// Appends the entry "HTTPS_PROXY=<value>\n<message>\n" to the log at
// logPath; a log that can't be opened or written is reported on standard
// error together with the lost message.
void OutMessage(const std::string& logPath, const std::string& message);

// The HTTPS_PROXY value as the log shows it: a password inside the proxy
// address is replaced by "***".
std::string ProxyForLog(std::string_view value);

// Appends each token and a line feed, in order.
common::Status OutFailedTokens(const std::string& path, const std::vector<std::string>& tokens);

// Reads and decodes the token file.
common::Status GetJsonToken(const std::string& path, PushToken& out);
// Decodes the text of a token file.
common::Status ParseJsonToken(std::string_view text, PushToken& out);

// A language id that may take part in a file path: letters, digits, "-" and
// "_" only, at least one character.
bool IsPlainLanguageTag(std::string_view langId);

// The message file of a language: the token file's path with its first
// "_tokens" replaced by "_" + langId; unchanged without "_tokens".
std::string MessageFilePath(const std::string& tokenPath, const std::string& langId);

// Reads and decodes the message file of a language; returns its path. The
// error's text ends with " File Name=" and that path.
common::Result<std::string> GetJsonMessage(const std::string& tokenPath, const std::string& langId,
                                           PushData& out);

// Decodes the text of a message file (errors without the file's name).
common::Status ParseJsonMessage(std::string_view text, PushData& out);

// Removes a file; a failure goes to the warning log (logPath + ".warn").
void DeleteFile(const std::string& logPath, const std::string& path);

}  // namespace tidepush
