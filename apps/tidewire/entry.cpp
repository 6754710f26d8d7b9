#include "entry.hpp"

#include <fmt/format.h>

#include <ctime>
#include <memory>

#include "common/platform.hpp"

namespace tidewire {
namespace {

// One line with the local date and time in front.
void Print(std::ostream& err, std::string_view text) {
  std::tm t = common::platform::LocalTime(std::time(nullptr)).tm;
  err << fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, text)
      << std::flush;
}

bool IsControl(std::string_view word) {
  return word == "start" || word == "stop" || word == "restart" || word == "install" ||
         word == "uninstall";
}

}  // namespace

bool ValidSuffix(std::string_view suffix) {
  for (char c : suffix) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

int Main(const std::vector<std::string>& args, service::Program& program,
         const common::Result<service::Config>& config, std::ostream& err) {
  std::string name(kServiceName);
  if (args.size() >= 2 && (args[0] == "install" || args[0] == "uninstall")) {
    Print(err, "The suffix of the service name has been specified.");
    if (!ValidSuffix(args[1])) {
      Print(err,
            "Only alphanumeric characters, \"-\", \".\" and \"_\" can be used as suffixes for "
            "service names.");
      return 1;
    }
    name += "-" + args[1];
    Print(err, fmt::format("It will be registered/deleted with the service name \"{}\".", name));
  }

  if (!config) {
    Print(err, config.error().text);
    return 1;
  }
  auto made = service::New(
      program, {name, std::string(kDisplayName), std::string(kDescription), ""}, *config);
  if (!made) {
    Print(err, made.error().text);
    return 1;
  }
  // Shared with the failure report, which the program's thread may call
  // until the process ends.
  std::shared_ptr<service::Service> svc = std::move(*made);
  auto log = svc->Logger();
  if (!log) {
    Print(err, log.error().text);
    return 1;
  }

  if (!args.empty() && IsControl(args[0])) {
    auto status = service::Control(*svc, args[0]);
    if (!status) {
      Print(err, fmt::format("Failed to {} {}: {}", args[0], kDisplayName, status.error().text));
      return 1;
    }
    return 0;
  }

  // Under the service manager a failure that ends the program goes to the
  // service's log and to the manager (`systemctl status` shows it; on
  // Windows the service stops with its own exit code).
  if (!config->interactive) {
    program.SetFailureReport([svc](std::string_view text) { svc->ReportFailure(text); });
  }
  // The manager learns that the program serves (a console has nobody to
  // tell, and the service layer tells nobody there).
  program.SetReadyReport([svc] { svc->ReportReady(); });

  if (auto status = svc->Run(); !status) {
    (*log)->Error(status.error().text);
    return 1;
  }
  return 0;
}

}  // namespace tidewire
