// The journal of the "connection.destroyed" events that the webhook is
// still owed: a small append-only text file in the log directory, so that
// events owed when the process ends, or crashes, are sent after the next
// start.
//
// One record a line, each ending with a line feed:
//
//   E <number> <event body>    the event was queued (written before its
//                              first attempt); numbers grow by one
//   D <number>                 its final answer came (delivered, refused
//                              by the webhook), or it was dropped
//
// An event is owed when its "E" record has no "D" record after it. A line
// that does not parse (a torn last line after a crash mid-write, a damaged
// block) is skipped; nothing in the file can make reading it fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace webmeeting {

// One event still owed: its number and the body to send, byte for byte.
struct JournalEvent {
  std::uint64_t number = 0;
  std::string body;
};

// What a journal's text holds.
struct JournalContents {
  std::vector<JournalEvent> owed;  // in the order they were queued
  std::uint64_t lastNumber = 0;    // the highest number of any event record
  std::size_t skipped = 0;         // lines that did not parse
};

// Numbers stay below this, so that counting on never overflows.
inline constexpr std::uint64_t kMaxJournalNumber = 999'999'999'999'999;

// Reads a journal's text. Never fails: a line that does not parse, an event
// record whose number does not grow or whose body is no event body, and a
// last line without its line feed are skipped and counted.
JournalContents ParseJournal(std::string_view text);

// Whether `body` is an event body as the feature writes it: the JSON object
// {"client_id":<text>,"connect_id":<text>,"event_metadata":<object>,
// "type":"connection.destroyed"} in the wire form (keys sorted, compact).
bool IsEventBody(std::string_view body);

// The file. Not thread-safe: its owner serialises the calls.
class WebhookJournal {
 public:
  // "webhook-events.journal" in the log directory.
  static constexpr std::string_view kFileName = "webhook-events.journal";

  // `compactBytes`: past this size the file is rewritten with the owed
  // events only (when that at least halves it).
  explicit WebhookJournal(std::string path, std::size_t compactBytes = 4 * 1024 * 1024);
  ~WebhookJournal();
  WebhookJournal(const WebhookJournal&) = delete;
  WebhookJournal& operator=(const WebhookJournal&) = delete;

  const std::string& Path() const { return path_; }

  // Reads the journal back (at most the last `readLimit` bytes of a larger
  // file: the newest events), finishes a rewrite that a crash interrupted,
  // and rewrites the file with the owed events only. Fails when the file
  // can't be read or written; the contents read are then still returned
  // through `contents`.
  common::Status Open(JournalContents& contents, std::size_t readLimit = 64 * 1024 * 1024);

  // Appends the records (each written in one call).
  common::Status Queued(std::uint64_t number, std::string_view body);
  common::Status Done(std::uint64_t number);

  // Rewrites the file to hold these events only, in this order (none:
  // empties it).
  common::Status Rewrite(const std::vector<const JournalEvent*>& owed);

  // Whether the file has grown past the bound with mostly finished
  // records, given the size the owed events' records take.
  bool WantsCompaction(std::size_t owedRecordBytes) const {
    return bytes_ > compactBytes_ && bytes_ > 2 * owedRecordBytes;
  }
  std::size_t Bytes() const { return bytes_; }

  // The size of an event's "E" record.
  static std::size_t RecordBytes(const JournalEvent& event);

 private:
  common::Status Append(std::string_view record);
  common::Status ReopenForAppend();
  void CloseFile();

  std::string path_;
  std::string tmpPath_;  // the rewrite is written here, then renamed
  std::size_t compactBytes_;
  int fd_ = -1;
  std::size_t bytes_ = 0;  // the file's size as written by us
};

}  // namespace webmeeting
