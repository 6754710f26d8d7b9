// The logger set: one rotating file writer per logger name.
#include "logger/logger.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "logger/writer.hpp"

namespace logger {
namespace {

// The logger set (`Logger`): filled at start-up, read by every thread after.
class Logger {
 public:
  std::shared_ptr<writer> Find(std::string_view name) const {
    std::shared_lock l(mu_);
    auto it = writers_.find(name);
    return it == writers_.end() ? nullptr : it->second;
  }
  bool Contains(std::string_view name) const {
    std::shared_lock l(mu_);
    return writers_.find(name) != writers_.end();
  }
  // Adds the writer unless the name exists; `prepare` runs first (under the
  // lock) and may refuse.
  template <class Prepare>
  common::Status AddIfMissing(std::string_view name, Prepare&& prepare) {
    std::unique_lock l(mu_);
    if (writers_.find(name) != writers_.end()) return common::Ok();
    auto made = prepare();
    if (!made) return made.error();
    writers_.emplace(std::string(name), std::move(*made));
    return common::Ok();
  }
  void Clear() {
    std::unique_lock l(mu_);
    writers_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<writer>, std::less<>> writers_;
};

Logger& Set() {
  static Logger set;
  return set;
}

std::mutex clockMu;
std::shared_ptr<const Clock> currentClock;

std::shared_ptr<const Clock> CurrentClock() {
  std::lock_guard l(clockMu);
  return currentClock;
}

}  // namespace

namespace {
std::atomic<bool> detailedWebSocketLog{false};
}  // namespace

void SetDetailedWebSocketLog(bool on) {
  detailedWebSocketLog.store(on, std::memory_order_relaxed);
}

bool DetailedWebSocketLog() {
  return detailedWebSocketLog.load(std::memory_order_relaxed);
}

void SetClock(std::shared_ptr<const Clock> clock) {
  std::lock_guard l(clockMu);
  currentClock = std::move(clock);
}

common::Status CreateLogger(std::string_view name, const std::string& dir, const std::string& file,
                            std::string_view rotateTime, std::string_view retention) {
  if (name.empty() || dir.empty() || file.empty()) return common::Error("invalid arguments");
  auto clock = CurrentClock();
  TimePoint now = clock ? clock->Now() : std::chrono::system_clock::now();
  auto schedule = ParseRotateTime(rotateTime, now);
  if (!schedule) return schedule.error();
  auto days = ParseRetention(retention);
  if (!days) return days.error();

  return Set().AddIfMissing(name, [&]() -> common::Result<std::shared_ptr<writer>> {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return common::Error("mkdir " + dir + ": " + ec.message(), ec);
    return std::make_shared<writer>(dir, file, std::string(name), *schedule, *days, clock);
  });
}

void ResetForTest() {
  Set().Clear();
}

bool Exists(std::string_view name) {
  return Set().Contains(name);
}

std::shared_ptr<writer> FindWriter(std::string_view name) {
  return Set().Find(name);
}

void Write(std::string_view name, std::string_view record) {
  // The logger ends every record with a line feed, which the writer turns
  // into CR LF; a record that has one already keeps just that one.
  if (auto w = Set().Find(name)) (void)w->Write(record);
}

void WriteToFile(std::string_view name, std::string_view record) {
  if (auto w = Set().Find(name)) (void)w->Write(record);
}

}  // namespace logger
