// The service manager's logger on Windows: the Application event log.
#include <windows.h>

#include "service/loggers.hpp"
#include "service/windows_text.hpp"

namespace service {
namespace {

// The source's messages are EventCreate's, whose identifiers 1 to 1000 all
// read "%1": the event shows the text as it is.
constexpr DWORD kErrorEventId = 3;

class EventLogLogger final : public Logger {
 public:
  explicit EventLogLogger(HANDLE source) : source_(source) {}
  ~EventLogLogger() override { ::DeregisterEventSource(source_); }
  EventLogLogger(const EventLogLogger&) = delete;
  EventLogLogger& operator=(const EventLogLogger&) = delete;

  void Error(std::string_view text) override {
    std::wstring wide = Wide(text);
    const wchar_t* strings[] = {wide.c_str()};
    ::ReportEventW(source_, EVENTLOG_ERROR_TYPE, 0, kErrorEventId, nullptr, 1, 0, strings, nullptr);
  }

 private:
  HANDLE source_;
};

}  // namespace

common::Result<std::shared_ptr<Logger>> NewEventLogLogger(const std::string& name) {
  HANDLE source = ::RegisterEventSourceW(nullptr, Wide(name).c_str());
  if (source == nullptr) return LastError("RegisterEventSource " + name + ": ");
  return std::shared_ptr<Logger>(std::make_shared<EventLogLogger>(source));
}

}  // namespace service
