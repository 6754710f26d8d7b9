#include "service/loggers.hpp"

#include <fmt/format.h>
#include <syslog.h>

#include <ctime>
#include <mutex>

namespace service {
namespace {

class ConsoleLogger final : public Logger {
 public:
  explicit ConsoleLogger(std::ostream& out) : out_(out) {}
  void Error(std::string_view text) override {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string line =
        fmt::format("E: {:02}:{:02}:{:02} {}\n", local.tm_hour, local.tm_min, local.tm_sec, text);
    std::lock_guard lock(mu_);
    out_ << line << std::flush;
  }

 private:
  std::ostream& out_;
  std::mutex mu_;
};

class SyslogLogger final : public Logger {
 public:
  explicit SyslogLogger(std::string name) : ident_(std::move(name)) {
    // openlog keeps the pointer: ident_ lives as long as the logger.
    ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  }
  ~SyslogLogger() override { ::closelog(); }
  void Error(std::string_view text) override {
    std::string copy(text);
    ::syslog(LOG_ERR, "%s", copy.c_str());
  }

 private:
  std::string ident_;
};

}  // namespace

std::shared_ptr<Logger> NewConsoleLogger(std::ostream& out) {
  return std::make_shared<ConsoleLogger>(out);
}

std::shared_ptr<Logger> NewSyslogLogger(const std::string& name) {
  return std::make_shared<SyslogLogger>(name);
}

}  // namespace service
