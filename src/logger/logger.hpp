// Named loggers ("info", "error", "ws", "http", "debug") over rotating files.
//
// Record on disk: "[" local time stamp "] " message CR LF, the time stamp as
// 2024-05-01T13:45:07.123+09:00. Files rotate by schedule ("day", "hour",
// "immediate" or a time of day hh:mm:ss) to <file>.<yyyymmdd of the day
// before>, and dated files older than the retention period are deleted.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.hpp"

namespace logger {

// The clock the writers read; tests replace it to rotate without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};
// Sets the clock of every writer created afterwards (nullptr: the system clock).
void SetClock(std::shared_ptr<const Clock> clock);

// Creates the logger `name` writing to dir/file. A name that exists already
// keeps its logger and the call succeeds. Fails with "invalid arguments",
// "invalid rotation time", the retention's conversion error,
// "FileRetentionPeriod is less than 999" or the directory's creation error.
common::Status CreateLogger(std::string_view name, const std::string& dir, const std::string& file,
                            std::string_view rotateTime, std::string_view retention);

// Removes every logger (tests only; loggers otherwise live until exit).
void ResetForTest();

// Writes one record to the named logger; nothing when there is no such
// logger. The record's final line feed (added when missing) is written as
// CR LF; inner line feeds stay. Failures to write are not reported.
void Write(std::string_view name, std::string_view record);

// Writes one record straight to the file writer of the named logger (the
// HTTP access log uses this for the "http" file), under the same per-file
// lock as the logger's records and with the same line end.
void WriteToFile(std::string_view name, std::string_view record);

// Tells whether a logger of that name exists.
bool Exists(std::string_view name);

namespace detail {
template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <class T>
void AppendPlain(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Values in their plain forms, a space between two neighbours when neither
// is a text.
template <class First, class... Rest>
std::string Join(const First& first, const Rest&... rest) {
  std::string out;
  AppendPlain(out, first);
  bool previousIsText = kIsText<First>;
  auto one = [&](const auto& v) {
    constexpr bool isText = kIsText<std::decay_t<decltype(v)>>;
    if (!isText && !previousIsText) out += ' ';
    AppendPlain(out, v);
    previousIsText = isText;
  };
  (one(rest), ...);
  (void)one;
  return out;
}

// The values as a list: "[" plain forms separated by single spaces "]".
template <class... Args>
std::string List(const Args&... args) {
  std::string out = "[";
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) out += ' ';
    first = false;
    AppendPlain(out, v);
  };
  (one(args), ...);
  out += ']';
  return out;
}
}  // namespace detail

// One record of the values' plain forms.
template <class... Args>
void Print(std::string_view name, const Args&... args) {
  if (!Exists(name)) return;
  Write(name, detail::Join(args...));
}

// One record of the formatted text.
template <class... Args>
void Printf(std::string_view name, fmt::format_string<Args...> format, Args&&... args) {
  if (!Exists(name)) return;
  Write(name, fmt::format(format, std::forward<Args>(args)...));
}

// The source file of a location, relative to the source root: the build
// maps the root away, and a compiler given relative paths (from a build
// folder) leaves leading "../" steps, which are dropped too.
constexpr std::string_view SourceFile(std::string_view file) {
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
  return file;
}

// One record "file:line: text" naming a source location (relative to the
// source root). The caller passes the location to name: a function that
// logs on behalf of its caller takes `std::source_location where =
// std::source_location::current()` as its last parameter and passes it on.
template <class... Args>
void PrintWithCallStack(std::source_location where, std::string_view name,
                        fmt::format_string<Args...> format, Args&&... args) {
  if (!Exists(name)) return;
  Write(name, fmt::format("{}:{}: {}", SourceFile(where.file_name()), where.line(),
                          fmt::format(format, std::forward<Args>(args)...)));
}

// The detailed WebSocket log: records for "ws" written only while it is on.
// Start-up sets it from the settings (AllWebSocketLog); off until then.
void SetDetailedWebSocketLog(bool on);
bool DetailedWebSocketLog();

// Writes "[v1 v2 ...]" to "ws" when the detailed WebSocket log is on.
template <class... Args>
void OutputWebSocketLog(const Args&... args) {
  if (!DetailedWebSocketLog()) return;
  Write("ws", detail::List(args...));
}

template <class... Args>
void OutputWebSocketLogf(fmt::format_string<Args...> format, Args&&... args) {
  if (!DetailedWebSocketLog()) return;
  Printf("ws", format, std::forward<Args>(args)...);
}

}  // namespace logger
