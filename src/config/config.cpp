/*
 * Reads lines of keys and values into a map and writes single values back into a file, leaving the
 * other lines as they are. Load lays the pairs found by Parse over those already held, so a later
 * load wins over an earlier one. Write changes the file alone; the map keeps its old value until
 * Set or Load replaces it. For the shared Config from Store, SetDefaults belongs before loading
 * and DeriveValues after it, since the latter computes from the values it finds.
 */
#include "config/config.hpp"

#include <cerrno>

#include "common/file.hpp"
#include "common/platform.hpp"

namespace config {
namespace {

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

std::map<std::string, std::string, std::less<>> Config::Parse(std::string_view text,
                                                              std::string_view separators) {
  std::map<std::string, std::string, std::less<>> pairs;
  auto isSep = [&](char c) { return separators.find(c) != std::string_view::npos; };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;

    // The key must start in the first column, so indented lines, empty lines and lines that begin
    // with "#" all end at the length check.
    std::size_t i = 0;
    while (i < line.size() && IsKeyChar(line[i])) ++i;
    if (i < 2) continue;  // a key has two characters at least
    std::string_view key = line.substr(0, i);
    std::size_t sepStart = i;
    while (i < line.size() && isSep(line[i])) ++i;
    if (i == sepStart) continue;
    // A run of separators counts as one, and the value ends at the first white space: with the
    // separators " =", the line "ab = 1 2" gives the key "ab" and the value "1". A carriage return
    // before the line feed is cut off the same way.
    std::size_t valueStart = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i == valueStart) continue;  // the value is never empty
    // The last line wins when a key is repeated.
    pairs.insert_or_assign(std::string(key), std::string(line.substr(valueStart, i - valueStart)));
  }
  return pairs;
}

common::Status Config::Load(const std::string& path, std::string_view separators) {
  auto text = common::ReadWholeFile(path);
  if (!text) return text.error();
  // Keys that the file does not name keep their values.
  for (auto& [k, v] : Parse(*text, separators)) values_.insert_or_assign(k, std::move(v));
  return common::Ok();
}

common::Status Config::Write(const std::string& path, std::string_view separators,
                             std::string_view key, std::string_view value) {
  // The new text is built in memory in full before the file is opened for writing, because opening
  // empties it. A file that cannot be read fails here and is not created.
  auto read = common::ReadWholeFile(path);
  if (!read) return read.error();
  const std::string& text = *read;
  auto isSep = [&](char c) { return separators.find(c) != std::string_view::npos; };

  // Lines that begin with the key, one or more separators and at least one
  // character that is neither "#" nor a line feed: their value (up to the
  // first "#" or line feed) is replaced; a trailing comment stays.
  std::string out;
  // The 2 is for the line feed and the separator of an appended line.
  out.reserve(text.size() + value.size() + key.size() + 2);
  bool replaced = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::size_t lineEnd = eol == std::string::npos ? text.size() : eol;
    std::string_view line(text.data() + pos, lineEnd - pos);
    // Without a final line feed `next` equals `lineEnd`, so the copies below add none.
    std::size_t next = eol == std::string::npos ? text.size() : eol + 1;

    bool match = false;
    std::size_t valueStart = 0;
    if (line.substr(0, key.size()) == key) {
      std::size_t i = key.size();
      while (i < line.size() && isSep(line[i])) ++i;
      // At least one separator must follow, so the key "ab" does not match "abc=1".
      if (i > key.size() && i < line.size() && line[i] != '#') {
        match = true;
        valueStart = i;
      }
    }
    if (match) {
      std::size_t hash = line.find('#', valueStart);
      out.append(line.substr(0, valueStart));
      out.append(value);
      if (hash != std::string_view::npos) out.append(line.substr(hash));
      out.append(text, lineEnd, next - lineEnd);  // the line feed, if any
      replaced = true;
    } else {
      out.append(text, pos, next - pos);
    }
    pos = next;
  }
  // The key is new to the file and goes to its end. The line feed comes first because the last
  // line may lack one; if it has one, the empty line that results is skipped by Parse.
  if (!replaced) {
    out += '\n';
    out.append(key);
    out += separators.empty() ? '=' : separators.front();
    out.append(value);
  }

  namespace platform = common::platform;
  int fd = platform::OpenTruncate(path);
  if (fd < 0) {
    std::error_code ec(errno, std::generic_category());
    return common::Error("open " + path + ": " + ec.message(), ec);
  }
  std::size_t done = 0;
  // One call may write just a part, so the loop goes on from `done`; a call interrupted by a
  // signal is repeated.
  while (done < out.size()) {
    std::ptrdiff_t n = platform::WriteSome(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is taken before CloseFile can change errno.
      std::error_code ec(errno, std::generic_category());
      platform::CloseFile(fd);
      return common::Error("write " + path + ": " + ec.message(), ec);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on closing, so this result counts too.
  if (platform::CloseFile(fd) != 0) {
    std::error_code ec(errno, std::generic_category());
    return common::Error("close " + path + ": " + ec.message(), ec);
  }
  return common::Ok();
}

const std::string& Config::Get(std::string_view key) const {
  // Static, so that the returned reference outlives the call. A missing key and an empty value
  // look alike here; Has tells them apart.
  static const std::string kEmpty;
  auto it = values_.find(key);
  return it == values_.end() ? kEmpty : it->second;
}

void Config::Set(std::string_view key, std::string value) {
  values_.insert_or_assign(std::string(key), std::move(value));
}

bool Config::Has(std::string_view key) const {
  return values_.find(key) != values_.end();
}

Config& Store() {
  static Config store;
  return store;
}

// Overwrites what the map holds, so values loaded earlier would be lost.
void SetDefaults(Config& c) {
  c.Set(key::kNodeAllowHosts, std::string(kLoopbackHostName));
  c.Set(key::kLogDir, "log");
  c.Set(key::kLogRotateTime, "day");
  c.Set(key::kFileRetentionPeriod, "14");
  c.Set(key::kAllWebSocketLog, "off");
  c.Set(key::kGptHTTPTimeout, "60");
  c.Set(key::kGptAzureDomain, "openai.azure.com");
  c.Set(key::kNodeWebhookURL,
        "http://" + std::string(kLoopbackHostName) + "/scripts/vcor/vcmeethook.exe");
}

void DeriveValues(Config& c) {
  // A value set explicitly is kept, even an empty one.
  if (c.Has(key::kSvwrCGIURL)) return;
  const std::string& webhook = c.Get(key::kNodeWebhookURL);
  std::size_t slash = webhook.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : webhook.substr(0, slash + 1);
  c.Set(key::kSvwrCGIURL, dir + "vcviewer.exe");
}

}  // namespace config
