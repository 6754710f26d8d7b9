// The webhook events' journal from arbitrary bytes, as start-up finds it in
// the log directory: every event read back is an event body, with numbers
// that grow; opened from a file (its newest part only, when larger), the
// file then holds exactly the events owed, and opening it again reads the
// same events without skipping anything.
#include "webmeeting/webhook_journal.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/platform.hpp"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckOrder(const webmeeting::JournalContents& contents) {
  std::uint64_t previous = 0;
  for (const auto& event : contents.owed) {
    Check(event.number > previous && event.number <= contents.lastNumber);
    Check(webmeeting::IsEventBody(event.body));
    previous = event.number;
  }
  Check(contents.lastNumber <= webmeeting::kMaxJournalNumber);
}

const std::string& Directory() {
  static const std::string dir = [] {
    auto path = std::filesystem::temp_directory_path() /
                ("tidewire-fuzz-journal-" + std::to_string(common::platform::ProcessId()));
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return path.string();
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  webmeeting::JournalContents parsed = webmeeting::ParseJournal(text);
  CheckOrder(parsed);

  const std::string path = Directory() + "/webhook-events.journal";
  // Registered once the directory's name exists: it goes after the removal.
  static const bool cleanUp = std::atexit([] {
                                std::error_code ignored;
                                std::filesystem::remove_all(Directory(), ignored);
                              }) == 0;
  (void)cleanUp;
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    Check(file != nullptr);
    Check(std::fwrite(text.data(), 1, text.size(), file) == text.size());
    std::fclose(file);
  }
  webmeeting::JournalContents first, second;
  {
    webmeeting::WebhookJournal journal(path);
    Check(journal.Open(first, 1024).ok());
  }
  CheckOrder(first);
  if (size <= 1024) Check(first.owed.size() == parsed.owed.size());
  {
    webmeeting::WebhookJournal journal(path);
    Check(journal.Open(second, 1024).ok());
  }
  Check(second.skipped == 0 && second.owed.size() == first.owed.size());
  for (std::size_t i = 0; i < first.owed.size(); ++i)
    Check(second.owed[i].number == first.owed[i].number &&
          second.owed[i].body == first.owed[i].body);
  return 0;
}
