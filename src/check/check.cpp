#include "check/check.hpp"

#include "check/port_check.hpp"
#include "check/settings_check.hpp"
#include "execution/execution.hpp"

namespace check {

common::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  bool configGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-')
      return common::Error("unexpected argument: " + std::string(arg));
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto takeValue = [&]() -> common::Status {
      if (hasValue) return common::Ok();
      if (i + 1 >= args.size())
        return common::Error("flag needs an argument: -" + std::string(name));
      value = args[++i];
      return common::Ok();
    };
    if (name == "c") {
      if (auto s = takeValue(); !s) return s.error();
      options.configPath = std::string(value);
      configGiven = true;
    } else if (name == "gpt-url") {
      if (auto s = takeValue(); !s) return s.error();
      options.gptUrl = std::string(value);
    } else if ((name == "online" || name == "h" || name == "help") && !hasValue) {
      (name == "online" ? options.online : options.help) = true;
    } else {
      return common::Error("flag provided but not defined: " + std::string(arg));
    }
  }
  if (configGiven && options.configPath.empty()) return common::Error("-c names no file");
  return options;
}

std::string Usage() {
  return "Usage: tidewire check [-c path] [--online] [--gpt-url URL]\n"
         "  -c string\n"
         "    \tPath to the configuration file (default <executable's "
         "directory>/../data/rserver.conf)\n"
         "  --online\n"
         "    \tAlso call the web meeting webhook, the smart viewer module and the ChatGPT "
         "endpoint's host\n"
         "  --gpt-url string\n"
         "    \tThe ChatGPT endpoint's host to call with --online (default " +
         std::string(kDefaultGptUrl) + ")\n";
}

Report Run(const Options& options, const Environment& environment) {
  Report report;
  std::string path = options.configPath.empty()
                         ? execution::DefaultConfigPath(environment.executableDir)
                         : options.configPath;
  auto settings = ReadSettings(path, environment.executableDir, report);
  if (!settings) return report;
  CheckPort(settings->values, environment.listenAddress, report);
  CheckValues(*settings, environment.now, report);
  if (options.online) {
    OnlineOptions online;
    online.gptUrl = options.gptUrl;
    online.limit = environment.onlineLimit;
    CheckOnline(settings->values, online, report);
  }
  return report;
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto options = ParseOptions(args);
  if (!options) {
    err << options.error().text << '\n' << Usage();
    return 2;
  }
  if (options->help) {
    err << Usage();
    return 0;
  }
  Environment environment;
  environment.now = std::time(nullptr);
  if (auto dir = execution::ExecutableDirectory()) {
    environment.executableDir = *dir;
  } else if (options->configPath.empty()) {
    err << dir.error().text << '\n';
    return 1;
  }
  Report report = Run(*options, environment);
  report.Print(out);
  return report.Status();
}

}  // namespace check
