#include "webmeeting/webhook_journal.hpp"

#include <cerrno>
#include <charconv>
#include <map>
#include <system_error>

#include "common/json.hpp"
#include "common/platform.hpp"

namespace webmeeting {

namespace platform = common::platform;

namespace {

common::Error SystemError(std::string_view operation, const std::string& path, int err) {
  std::error_code code(err, std::generic_category());
  return common::Error(std::string(operation) + " " + path + ": " + code.message(), code);
}

// A record's number: 1 to 15 decimal digits, not zero.
bool ParseNumber(std::string_view text, std::uint64_t& number) {
  if (text.empty() || text.size() > 15) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size() && number != 0 &&
         number <= kMaxJournalNumber;
}

std::string EventRecord(std::uint64_t number, std::string_view body) {
  std::string record = "E ";
  record += std::to_string(number);
  record += ' ';
  record += body;
  record += '\n';
  return record;
}

// Writes all of `data` to `fd`.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    std::ptrdiff_t n = platform::WriteSome(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Presence { kPresent, kMissing, kUnreadable };

Presence Probe(const std::string& path) {
  int fd = platform::OpenRead(path);
  if (fd < 0) return errno == ENOENT ? Presence::kMissing : Presence::kUnreadable;
  platform::CloseFile(fd);
  return Presence::kPresent;
}

// The file's last `limit` bytes at most; `cut` tells whether more was there.
Presence ReadTail(const std::string& path, std::size_t limit, std::string& text, bool& cut,
                  int& err) {
  text.clear();
  cut = false;
  int fd = platform::OpenRead(path);
  if (fd < 0) {
    err = errno;
    return err == ENOENT ? Presence::kMissing : Presence::kUnreadable;
  }
  char buffer[65536];
  for (;;) {
    std::ptrdiff_t n = platform::ReadSome(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      platform::CloseFile(fd);
      return Presence::kUnreadable;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // Kept within twice the limit while reading: the front goes.
    if (text.size() > 2 * limit) {
      text.erase(0, text.size() - limit);
      cut = true;
    }
  }
  platform::CloseFile(fd);
  if (text.size() > limit) {
    text.erase(0, text.size() - limit);
    cut = true;
  }
  // The first line of a cut text is a piece of a record: it goes too.
  if (cut) {
    std::size_t eol = text.find('\n');
    text.erase(0, eol == std::string::npos ? text.size() : eol + 1);
  }
  return Presence::kPresent;
}

}  // namespace

bool IsEventBody(std::string_view body) {
  auto object = common::json::DecodeObject(body);
  if (!object || object->size() != 4) return false;
  const auto* clientID = object->if_contains("client_id");
  const auto* connectID = object->if_contains("connect_id");
  const auto* metadata = object->if_contains("event_metadata");
  const auto* type = object->if_contains("type");
  if (!clientID || !clientID->is_string() || !connectID || !connectID->is_string() || !metadata ||
      !metadata->is_object() || !type || !type->is_string() ||
      type->get_string() != "connection.destroyed")
    return false;
  return common::json::Encode(*object) == body;
}

JournalContents ParseJournal(std::string_view text) {
  JournalContents contents;
  std::map<std::uint64_t, std::string> owed;  // by number: the order of queueing
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    if (eol == std::string_view::npos) {
      // A last line without its line feed was cut short while written.
      ++contents.skipped;
      break;
    }
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 3 || line[1] != ' ') {
      ++contents.skipped;
      continue;
    }
    std::string_view rest = line.substr(2);
    std::size_t space = rest.find(' ');
    std::uint64_t number = 0;
    if (!ParseNumber(rest.substr(0, space), number)) {
      ++contents.skipped;
      continue;
    }
    if (line[0] == 'E' && space != std::string_view::npos) {
      std::string_view body = rest.substr(space + 1);
      if (number <= contents.lastNumber || !IsEventBody(body)) {
        ++contents.skipped;
        continue;
      }
      contents.lastNumber = number;
      owed.emplace(number, std::string(body));
    } else if (line[0] == 'D' && space == std::string_view::npos) {
      owed.erase(number);  // a number owed no more, or never read: nothing to do
    } else {
      ++contents.skipped;
    }
  }
  contents.owed.reserve(owed.size());
  for (auto& [number, body] : owed) contents.owed.push_back({number, std::move(body)});
  return contents;
}

WebhookJournal::WebhookJournal(std::string path, std::size_t compactBytes)
    : path_(std::move(path)), tmpPath_(path_ + ".tmp"), compactBytes_(compactBytes) {}

WebhookJournal::~WebhookJournal() {
  CloseFile();
}

void WebhookJournal::CloseFile() {
  if (fd_ >= 0) platform::CloseFile(fd_);
  fd_ = -1;
}

std::size_t WebhookJournal::RecordBytes(const JournalEvent& event) {
  return 3 + std::to_string(event.number).size() + event.body.size() + 1;
}

common::Status WebhookJournal::Open(JournalContents& contents, std::size_t readLimit) {
  contents = {};
  CloseFile();
  std::string text;
  bool cut = false;
  int err = 0;
  Presence journal = ReadTail(path_, readLimit, text, cut, err);
  if (journal == Presence::kUnreadable) return SystemError("read", path_, err);
  // A rewrite writes the new file beside the journal, removes the journal
  // and renames the new file: a crash before the removal leaves the
  // journal whole (the new file goes), a crash after it leaves the new
  // file whole (it becomes the journal).
  Presence tmp = Probe(tmpPath_);
  if (journal == Presence::kMissing && tmp == Presence::kPresent) {
    if (platform::RenameNoReplace(tmpPath_, path_) != 0)
      return SystemError("rename", tmpPath_, errno);
    journal = ReadTail(path_, readLimit, text, cut, err);
    if (journal == Presence::kUnreadable) return SystemError("read", path_, err);
  } else if (tmp != Presence::kMissing) {
    (void)platform::RemoveFile(tmpPath_);
  }
  contents = ParseJournal(text);
  if (cut) ++contents.skipped;
  // The file keeps the owed events only: records read are never read again,
  // and a torn last line is gone before anything is appended.
  std::vector<const JournalEvent*> owed;
  owed.reserve(contents.owed.size());
  for (const auto& event : contents.owed) owed.push_back(&event);
  return Rewrite(owed);
}

common::Status WebhookJournal::ReopenForAppend() {
  CloseFile();
  fd_ = platform::OpenAppend(path_);
  if (fd_ < 0) return SystemError("open", path_, errno);
  return common::Ok();
}

common::Status WebhookJournal::Append(std::string_view record) {
  if (fd_ < 0) {
    // A journal that failed before is tried again with each record.
    if (auto reopened = ReopenForAppend(); !reopened) return reopened;
  }
  if (!WriteAll(fd_, record)) {
    int err = errno;
    // Whatever part was written ends as a line of its own, which reading
    // skips; the next record starts on a fresh line.
    (void)WriteAll(fd_, "\n");
    CloseFile();
    return SystemError("write", path_, err);
  }
  bytes_ += record.size();
  return common::Ok();
}

common::Status WebhookJournal::Queued(std::uint64_t number, std::string_view body) {
  return Append(EventRecord(number, body));
}

common::Status WebhookJournal::Done(std::uint64_t number) {
  return Append("D " + std::to_string(number) + "\n");
}

common::Status WebhookJournal::Rewrite(const std::vector<const JournalEvent*>& owed) {
  if (owed.empty()) {
    CloseFile();
    fd_ = platform::OpenTruncate(path_);
    if (fd_ < 0) return SystemError("open", path_, errno);
    bytes_ = 0;
    return common::Ok();
  }
  std::string text;
  for (const JournalEvent* event : owed) text += EventRecord(event->number, event->body);
  int tmp = platform::OpenTruncate(tmpPath_);
  if (tmp < 0) return SystemError("open", tmpPath_, errno);
  bool written = WriteAll(tmp, text);
  int err = errno;
  platform::CloseFile(tmp);
  if (!written) {
    (void)platform::RemoveFile(tmpPath_);
    return SystemError("write", tmpPath_, err);
  }
  CloseFile();
  if (platform::RemoveFile(path_) != 0 && errno != ENOENT) {
    err = errno;
    (void)platform::RemoveFile(tmpPath_);
    (void)ReopenForAppend();
    return SystemError("remove", path_, err);
  }
  if (platform::RenameNoReplace(tmpPath_, path_) != 0) {
    // The journal is gone and the new file is whole: next start reads
    // that. Until then the records go to a journal written in place.
    err = errno;
    fd_ = platform::OpenTruncate(path_);
    if (fd_ < 0 || !WriteAll(fd_, text)) {
      CloseFile();
      (void)platform::RemoveFile(path_);
      return SystemError("rename", tmpPath_, err);
    }
    (void)platform::RemoveFile(tmpPath_);
    bytes_ = text.size();
    return common::Ok();
  }
  bytes_ = text.size();
  return ReopenForAppend();
}

}  // namespace webmeeting
