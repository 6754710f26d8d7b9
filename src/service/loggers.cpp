/*
 * Writes error lines with the local time of day to a stream that the caller owns and must keep
 * alive as long as the logger.
 */
#include "service/loggers.hpp"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

#include "common/platform.hpp"

namespace service {
namespace {

class ConsoleLogger final : public Logger {
 public:
  explicit ConsoleLogger(std::ostream& out) : out_(out) {}
  void Error(std::string_view text) override {
    std::tm local = common::platform::LocalTime(std::time(nullptr)).tm;
    std::string line =
        fmt::format("E: {:02}:{:02}:{:02} {}\n", local.tm_hour, local.tm_min, local.tm_sec, text);
    // Taken after formatting, so it covers just the write and keeps lines of different threads
    // from mixing.
    std::lock_guard lock(mu_);
    out_ << line << std::flush;
  }

 private:
  std::ostream& out_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Logger> NewConsoleLogger(std::ostream& out) {
  return std::make_shared<ConsoleLogger>(out);
}

}  // namespace service
