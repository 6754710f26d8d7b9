#include "execution/execution.hpp"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "common/platform.hpp"
#include "config/config.hpp"
#include "config/websocket_log.hpp"
#include "logger/logger.hpp"

namespace execution {
namespace {

namespace fs = std::filesystem;

// The named loggers and their files.
struct NamedLog {
  std::string_view name;
  std::string_view file;
};
constexpr NamedLog kLogs[] = {
    {"info", "rserver.log"}, {"error", "error.log"}, {"ws", "websocket.log"}, {"http", "http.log"}};
constexpr NamedLog kDebugLog = {"debug", "debug.log"};

common::Status CreateNamedLogger(const NamedLog& log) {
  const config::Config& c = config::Store();
  return logger::CreateLogger(log.name, c.Get(config::key::kLogDir), std::string(log.file),
                              c.Get(config::key::kLogRotateTime),
                              c.Get(config::key::kFileRetentionPeriod));
}

bool ParseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
  } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

common::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional argument
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view body(arg);
    body.remove_prefix(body.size() > 2 && body[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return common::Error("bad flag syntax: " + arg);
    }
    std::string_view name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "c") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return common::Error("flag needs an argument: -c");
        value = args[++i];
      }
      o.configPath = std::string(value);
      o.configGiven = true;
    } else if (name == "v") {
      bool on = true;
      if (hasValue && !ParseBool(value, on)) {
        return common::Error("invalid boolean value \"" + std::string(value) + "\" for -v");
      }
      o.version = on;
    } else if (name == "h" || name == "help") {
      o.help = true;
    } else {
      return common::Error("flag provided but not defined: -" + std::string(name));
    }
  }
  o.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

std::string Usage() {
  return "Usage of tidewire:\n"
         "  -c string\n"
         "    \tPath to the configuration file (default <executable's "
         "directory>/../data/rserver.conf)\n"
         "  -v\tVersion\n";
}

std::string DefaultConfigPath(const std::string& executableDir) {
  return common::platform::Utf8Of(
      (common::platform::PathOf(executableDir) / "../data/rserver.conf").lexically_normal());
}

common::Result<std::string> ExecutableDirectory() {
  auto exe = common::platform::ExecutablePath();
  if (!exe) return exe.error();
  return common::platform::Utf8Of(common::platform::PathOf(*exe).parent_path());
}

std::string AbsoluteLogDirectory(std::string_view logDir, std::string_view executableDir) {
  if ((!logDir.empty() && common::platform::IsPathSeparator(logDir.front())) ||
      logDir.find(':') != std::string_view::npos) {
    return std::string(logDir);
  }
  std::string out(executableDir);
  out += '/';
  out += logDir;
  return out;
}

common::Status AdjustLogDirectory(const std::string& executableDir) {
  std::string dir = executableDir;
  if (dir.empty()) {
    auto found = ExecutableDirectory();
    if (!found) return found.error();
    dir = *found;
  }
  config::Config& c = config::Store();
  c.Set(config::key::kLogDir, AbsoluteLogDirectory(c.Get(config::key::kLogDir), dir));
  return common::Ok();
}

namespace {

// Start-up stops on a failure: its text is printed and kept in the result.
void Stop(InitResult& r, std::ostream& out, const std::string& text) {
  out << text << '\n';
  r.failure = text;
}

// The steps of Init, in its order; each returns false (or a failure) when
// start-up stops there.

// The directory of the running executable into r.executableDir.
bool FindExecutableDirectory(const InitEnv& env, std::ostream& out, InitResult& r) {
  if (env.executablePath.empty()) {
    auto found = ExecutableDirectory();
    if (!found) {
      Stop(r, out, found.error().text);
      return false;
    }
    r.executableDir = *found;
    return true;
  }
  std::error_code ec;
  fs::path exe = fs::absolute(common::platform::PathOf(env.executablePath), ec);
  if (ec) {
    Stop(r, out, "executable path " + env.executablePath + ": " + ec.message());
    return false;
  }
  r.executableDir = common::platform::Utf8Of(exe.lexically_normal().parent_path());
  return true;
}

// The options: a rejected command line, -h and -v end start-up here;
// otherwise r.debug and r.configPath are set.
bool ReadCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     InitResult& r) {
  auto parsed = ParseOptions(args);
  if (!parsed) {
    err << parsed.error().text << '\n' << Usage();
    r.exitStatus = 2;
    return false;
  }
  const Options& opts = *parsed;
  if (opts.help) {
    err << Usage();
    return false;
  }
  if (opts.version) {
    out << kVersionText << '\n';
    r.version = true;
    return false;
  }
  for (const auto& p : opts.positional) r.debug = r.debug || p == "debug";
  r.configPath = opts.configGiven ? opts.configPath : DefaultConfigPath(r.executableDir);
  return true;
}

// The built-in defaults, the file over them, then the derived values. A
// failure to read the file is printed and returned; the store keeps the
// defaults.
common::Status LoadConfiguration(config::Config& store, const std::string& path,
                                 std::ostream& out) {
  config::SetDefaults(store);
  common::Status loaded = store.Load(path, "=");
  if (!loaded) out << loaded.error().text << '\n';
  config::DeriveValues(store);
  return loaded;
}

// LogDir made absolute before any logger opens a file, then the named
// loggers ("debug" in debug mode).
bool OpenLogs(InitResult& r, std::ostream& out) {
  if (auto s = AdjustLogDirectory(r.executableDir); !s) {
    Stop(r, out, s.error().text);
    return false;
  }
  if (r.debug) {
    out << "The program was started in debug mode. The debug log will be output to "
           "\"debug.log\".\n";
  }
  for (const auto& log : kLogs) {
    if (auto s = CreateNamedLogger(log); !s) {
      Stop(r, out, s.error().text);
      return false;
    }
  }
  if (r.debug) {
    if (auto s = CreateNamedLogger(kDebugLog); !s) {
      Stop(r, out, s.error().text);
      return false;
    }
  }
  logger::SetDetailedWebSocketLog(config::DetailedWebSocketLog(config::Store()));
  return true;
}

}  // namespace

InitResult Init(const std::vector<std::string>& args, const InitEnv& env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  std::ostream& err = env.err ? *env.err : std::cerr;
  InitResult r;

  // 1. The running executable.
  if (!FindExecutableDirectory(env, out, r)) return r;

  // 2-3. Options; the version (nothing is read or written).
  if (!ReadCommandLine(args, out, err, r)) return r;

  // 4-6. Defaults, then the file over them, then derived values.
  config::Config& store = config::Store();
  common::Status loaded = LoadConfiguration(store, r.configPath, out);

  // 7-8. LogDir made absolute, then the named loggers.
  if (!OpenLogs(r, out)) return r;

  // 9. Reaches a file only in debug mode.
  logger::Print("debug", "Start logging.");

  // 10. A missing file leaves the defaults in force; any other failure stops.
  if (!loaded) {
    logger::Print("error", loaded.error().text);
    if (loaded.error().code != std::errc::no_such_file_or_directory) {
      r.failure = loaded.error().text;
      return r;
    }
  }

  // 11. The configuration summary.
  config::LoggingOfConfiguration();

  // 12. The HTTP router writes no debug output of its own, so there is
  // nothing to switch off.

  // 13. Where the configuration came from (the port write-back and
  // iceservers.conf use it).
  store.Set(config::key::kConfigPath, r.configPath);

  // 14.
  r.ok = true;
  return r;
}

}  // namespace execution
