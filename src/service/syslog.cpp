// The service manager's logger on Linux: syslog.
#include <syslog.h>

#include "service/loggers.hpp"

namespace service {
namespace {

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

std::shared_ptr<Logger> NewSyslogLogger(const std::string& name) {
  return std::make_shared<SyslogLogger>(name);
}

}  // namespace service
