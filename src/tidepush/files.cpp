/*
 * Reads the JSON inputs of a push run and appends to its text outputs. The parsers decode into a
 * local value and move it into the caller's object at the end, so a failed parse leaves that
 * object as it was. Output goes through OpenFilePath, which hands an AppendFile owning the
 * descriptor to OutMessage and OutFailedTokens; each call opens its file anew and closes it on
 * return. Failures travel back as common::Status or common::Result, except in OutMessage and
 * DeleteFile, which report them themselves.
 */
#include "tidepush/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"

namespace tidepush {

namespace {

namespace platform = common::platform;

std::string SysText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Creates every missing directory of the chain up to and including dir.
common::Status MakeDirectories(const std::string& dir) {
  if (dir.empty()) return common::Ok();
  // Starts at 1 so that a leading separator never yields an empty name. "/var/log/x" gives "/var",
  // "/var/log" and "/var/log/x"; the step with pos equal to the size covers the last one, which
  // has no separator after it.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && !platform::IsPathSeparator(dir[pos])) continue;
    std::string part = dir.substr(0, pos);
    // A doubled or trailing separator leaves a prefix that ends in one: "a//b" skips "a/", since
    // "a" was handled a step before.
    if (platform::IsPathSeparator(part.back())) continue;
    // EEXIST is the normal case for the upper part of the chain.
    if (platform::MakeDirectory(part) != 0 && errno != EEXIST) {
      return common::Error(SysText("mkdir", part, errno),
                           std::error_code(errno, std::generic_category()));
    }
  }
  return common::Ok();
}

int OpenAppend(const std::string& path) {
  return platform::OpenAppend(path);
}

// The member `key` of a token or message file (absent or null: nothing)
// as a map of texts into `out`. Fails with "key [<key>] is not object." or
// "key [<key>.<name>] is not string.".
common::Status ReadTextMap(const common::json::Object& object, std::string_view key,
                           std::map<std::string, std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->value().is_null()) return common::Ok();
  std::string name(key);
  if (!it->value().is_object()) return common::Error("key [" + name + "] is not object.");
  for (const auto& member : it->value().get_object()) {
    if (!member.value().is_string())
      return common::Error("key [" + name + "." + std::string(member.key()) + "] is not string.");
    out[std::string(member.key())] = std::string(member.value().get_string());
  }
  return common::Ok();
}

}  // namespace

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would leak once overwritten; the source is left at
    // -1 so that its destructor closes nothing.
    if (fd_ >= 0) platform::CloseFile(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) platform::CloseFile(fd_);
}

common::Status AppendFile::Write(std::string_view text, const std::string& path) const {
  while (!text.empty()) {
    // One call may take just part of the text; the written bytes are cut off the front and the
    // loop goes on with the rest.
    std::ptrdiff_t n = platform::WriteSome(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error(SysText("write", path, errno),
                           std::error_code(errno, std::generic_category()));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return common::Ok();
}

common::Result<AppendFile> OpenFilePath(const std::string& path) {
  int fd = OpenAppend(path);
  // Only a missing path leads to directory creation; other errors, such as denied access, go
  // straight to the report below.
  if (fd < 0 && errno == ENOENT) {
    auto slash = path.find_last_of(platform::kPathSeparators);
    if (slash != std::string::npos && slash > 0) {
      if (auto made = MakeDirectories(path.substr(0, slash)); !made) return made.error();
    }
    fd = OpenAppend(path);
  }
  if (fd < 0) {
    return common::Error(SysText("open", path, errno),
                         std::error_code(errno, std::generic_category()));
  }
  return AppendFile(fd);
}

std::string ProxyForLog(std::string_view value) {
  std::size_t hostStart = 0;
  if (auto scheme = value.find("://"); scheme != std::string_view::npos) hostStart = scheme + 3;
  std::size_t hostEnd = value.find_first_of("/?#", hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = value.size();
  std::string_view authority = value.substr(hostStart, hostEnd - hostStart);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  auto colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(value);
  std::string out(value.substr(0, hostStart + colon + 1));
  out += "***";
  out += value.substr(hostStart + at);
  return out;
}

void OutMessage(const std::string& logPath, const std::string& message) {
  auto file = OpenFilePath(logPath);
  if (!file) {
    std::cerr << "Invalid open file. file=" << logPath << " error=" << file.error().text << "\n"
              << message << "\n";
    return;
  }
  // An unset variable is logged as an empty value. The result of this first write is dropped so
  // that the message itself is still tried.
  const char* proxy = std::getenv("HTTPS_PROXY");
  (void)file->Write("HTTPS_PROXY=" + ProxyForLog(proxy ? proxy : "") + "\n", logPath);
  if (auto written = file->Write(message + "\n", logPath); !written) {
    std::cerr << "Invalid write file. file=" << logPath << " error=" << written.error().text << "\n"
              << message << "\n";
  }
}

common::Status OutFailedTokens(const std::string& path, const std::vector<std::string>& tokens) {
  auto file = OpenFilePath(path);
  if (!file) return file.error();
  for (const auto& token : tokens) {
    // Stops at the first failed write; the tokens written before it stay in the file.
    if (auto written = file->Write(token + "\n", path); !written) return written;
  }
  return common::Ok();
}

common::Status GetJsonToken(const std::string& path, PushToken& out) {
  auto text = common::ReadWholeFile(path);
  if (!text) return text.error();
  return ParseJsonToken(*text, out);
}

common::Status ParseJsonToken(std::string_view text, PushToken& out) {
  auto object = common::json::DecodeObject(text);
  if (!object) return object.error();
  PushToken parsed;
  if (auto read = ReadTextMap(*object, "data", parsed.Data); !read) return read;
  if (auto it = object->find("token"); it != object->end() && !it->value().is_null()) {
    if (!it->value().is_object()) return common::Error("key [token] is not object.");
    for (const auto& member : it->value().get_object()) {
      std::string lang(member.key());
      std::vector<std::string> tokens;
      // A null language keeps its entry with no tokens: {"ja":["a"],"en":null} gives ja with one
      // token and en with none.
      if (!member.value().is_null()) {
        if (!member.value().is_array())
          return common::Error("key [token." + lang + "] is not array.");
        for (const auto& token : member.value().get_array()) {
          if (!token.is_string()) {
            return common::Error("key [token." + lang + "] holds a value that is not string.");
          }
          tokens.emplace_back(token.get_string());
        }
      }
      parsed.Token.emplace_back(std::move(lang), std::move(tokens));
    }
  }
  out = std::move(parsed);
  return common::Ok();
}

bool IsPlainLanguageTag(std::string_view langId) {
  if (langId.empty()) return false;
  for (char c : langId) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string MessageFilePath(const std::string& tokenPath, const std::string& langId) {
  std::string path = tokenPath;
  if (auto pos = path.find("_tokens"); pos != std::string::npos) {
    // 7 is the length of "_tokens": "q/17_tokens.json" with "ja" gives "q/17_ja.json".
    path.replace(pos, 7, "_" + langId);
  }
  return path;
}

common::Result<std::string> GetJsonMessage(const std::string& tokenPath, const std::string& langId,
                                           PushData& out) {
  std::string path = MessageFilePath(tokenPath, langId);
  auto fail = [&](const std::string& text) { return common::Error(text + " File Name=" + path); };
  // Checked before the file is read, because the id becomes part of the path: "../x" fails on its
  // "." and "/".
  if (!IsPlainLanguageTag(langId)) {
    return fail("language id is not a plain language tag (letters, digits, \"-\" and \"_\").");
  }
  auto text = common::ReadWholeFile(path);
  if (!text) return fail(text.error().text);
  if (auto parsed = ParseJsonMessage(*text, out); !parsed) return fail(parsed.error().text);
  return path;
}

common::Status ParseJsonMessage(std::string_view text, PushData& out) {
  auto object = common::json::DecodeObject(text);
  if (!object) return object.error();
  PushData parsed;
  if (auto read = ReadTextMap(*object, "notification", parsed.Notification); !read) return read;
  out = std::move(parsed);
  return common::Ok();
}

void DeleteFile(const std::string& logPath, const std::string& path) {
  if (platform::RemoveFile(path) != 0) {
    // Saved at once, since building the strings below may change errno.
    int err = errno;
    OutMessage(logPath + ".warn",
               "Invalid delete file. File path=" + path + " Error=" + SysText("remove", path, err));
  }
}

}  // namespace tidepush
