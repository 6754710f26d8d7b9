// The start-up sequence: options, configuration, log directory and loggers.
#include "execution/execution.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "logger/logger.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Binary mode keeps the \r\n line ends that the log checks compare. A missing file reads as an
// empty string, so the checks on its text fail instead of crashing.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directories are walked but add 0, so the three empty folders made by the fixture count as no
// files.
std::size_t CountFiles(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    n += it->is_regular_file();
  }
  return n;
}

// A fake installation in a temporary directory: <root>/bin/tidewire (the
// injected executable path; the file itself isn't needed) and
// <root>/data/rserver.conf. The working directory is <root>/work.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "work");
    // Saved before the change below, so that TearDown can go back to it.
    oldCwd_ = fs::current_path();
    fs::current_path(root_ / "work");
    // The default configuration path and relative log directories are worked out from this path,
    // which keeps everything a test writes under root_.
    env_.executablePath = (root_ / "bin" / "tidewire").string();
    env_.out = &out_;
    env_.err = &err_;
    config::Store().Clear();
    logger::ResetForTest();
  }
  void TearDown() override {
    logger::ResetForTest();
    config::Store().Clear();
    // Members are destroyed after TearDown, so the process has left the temporary directory by the
    // time dir_ goes away.
    fs::current_path(oldCwd_);
  }

  void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Bin() const { return (root_ / "bin").string(); }

  // Has to stay above root_: members are initialised in the order of declaration, and root_ is
  // built from dir_.
  support::TempDir dir_{"tidewire-init"};
  fs::path root_ = dir_.Path(), oldCwd_;
  std::ostringstream out_, err_;
  execution::InitEnv env_;
};

// The configuration names a log directory, yet no file is added and the store has no LogDir, so
// the version option ends start-up before either step. ok means "go on", which is why it is false
// although the exit status is 0.
TEST_F(InitTest, VersionPrintsAndTouchesNothing) {
  WriteFile(root_ / "data" / "rserver.conf", "LogDir=logs\n");
  auto r = execution::Init({"-v"}, env_);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.version);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(out_.str(), "Version: 1.0.1.0\n");
  EXPECT_EQ(CountFiles(root_), 1u);  // only the configuration file
  EXPECT_FALSE(config::Store().Has(config::key::kLogDir));
  EXPECT_FALSE(logger::Exists("info"));
}

// Options end at the first word that is not one, and the rest is kept in order, even if it looks
// like an option. A lone "-" is such a word, while "--" ends the options and is itself dropped.
// One dash or two mean the same, and "-c" takes the next word whatever it is, so {"-c", "-v"}
// gives the path "-v" and no version.
TEST(ParseOptions, StopsAtTheFirstPositionalArgument) {
  struct Case {
    Args args;
    std::string config;
    bool configGiven, version;
    Args positional;
  } cases[] = {
      {{}, "", false, false, {}},
      {{"debug", "-c", "other.conf"}, "", false, false, {"debug", "-c", "other.conf"}},
      {{"-c", "other.conf", "debug"}, "other.conf", true, false, {"debug"}},
      {{"-c=a.conf", "-v"}, "a.conf", true, true, {}},
      {{"--c", "b.conf", "x", "debug"}, "b.conf", true, false, {"x", "debug"}},
      {{"-v=false", "--", "-c"}, "", false, false, {"-c"}},
      {{"-", "-v"}, "", false, false, {"-", "-v"}},
      {{"-c", "-v"}, "-v", true, false, {}},
  };
  for (const auto& c : cases) {
    auto o = execution::ParseOptions(c.args);
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->configPath, c.config);
    EXPECT_EQ(o->configGiven, c.configGiven);
    EXPECT_EQ(o->version, c.version);
    EXPECT_EQ(o->positional, c.positional);
  }
  // The texts are compared in full, since Init prints them to the user. The option is named with
  // one dash, but a malformed word is quoted as it was typed.
  struct Bad {
    Args args;
    std::string text;
  } bad[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v"},
      {{"---c", "a"}, "bad flag syntax: ---c"},
      {{"-=a"}, "bad flag syntax: -=a"},
  };
  for (const auto& b : bad) {
    auto o = execution::ParseOptions(b.args);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text, b.text);
  }
}

// This is the case with exit status 2. The message and the option list go to the error stream, and
// nothing is written to disk.
TEST_F(InitTest, RejectedOptionPrintsTheOptionsAndEndsWithStatusTwo) {
  auto r = execution::Init({"-x", "debug"}, env_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_NE(err_.str().find("flag provided but not defined: -x\n"), std::string::npos);
  EXPECT_NE(err_.str().find("Path to the configuration file"), std::string::npos);
  EXPECT_NE(err_.str().find("Version"), std::string::npos);
  EXPECT_EQ(CountFiles(root_), 0u);
}

// "debug" comes first and ends the options, so "-c other.conf" is left over as plain arguments and
// the default file is loaded. other.conf exists on purpose: if it were read, the log directory
// would be "otherlogs".
TEST_F(InitTest, DebugBeforeOptionsUsesTheDefaultConfiguration) {
  WriteFile(root_ / "data" / "rserver.conf",
            "LogDir=deflogs\nnodeWebhookURL=http://web/cgi/hook.exe\nnodePort=8080\n");
  WriteFile(root_ / "work" / "other.conf", "LogDir=otherlogs\n");

  auto r = execution::Init({"debug", "-c", "other.conf"}, env_);
  ASSERT_TRUE(r.ok) << out_.str();
  EXPECT_TRUE(r.debug);
  EXPECT_EQ(r.configPath, (root_ / "data" / "rserver.conf").string());
  EXPECT_EQ(r.executableDir, Bin());
  EXPECT_EQ(out_.str(),
            "The program was started in debug mode. The debug log will be output to "
            "\"debug.log\".\n");

  const auto& c = config::Store();
  // A relative LogDir is joined to the executable's directory, not to the working directory, which
  // is <root>/work here.
  EXPECT_EQ(c.Get(config::key::kLogDir), Bin() + "/deflogs");
  EXPECT_EQ(c.Get(config::key::kNodePort), "8080");
  // Derived from the nodeWebhookURL in the file, with "hook.exe" replaced after the last slash.
  EXPECT_EQ(c.Get(config::key::kSvwrCGIURL), "http://web/cgi/vcviewer.exe");
  EXPECT_EQ(c.Get(config::key::kLogRotateTime), "day");  // default kept
  EXPECT_EQ(c.Get(config::key::kConfigPath), r.configPath);

  fs::path logs = root_ / "bin" / "deflogs";
  std::string debugLog = ReadAll(logs / "debug.log");
  EXPECT_TRUE(debugLog.ends_with("] Start logging.\r\n")) << debugLog;
  std::string info = ReadAll(logs / "rserver.log");
  EXPECT_NE(info.find("] Starting server.\r\n"), std::string::npos);
  // The summary's inner lines end in \n, while a log entry itself ends in \r\n.
  EXPECT_NE(info.find("                  nodePort: 8080\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "bin" / "otherlogs"));
}

// Two different bases apply: "other.conf" is opened from the working directory and stored just as
// given, while the LogDir inside it is resolved against the executable's directory.
TEST_F(InitTest, ConfigurationOptionBeforeDebugIsUsedRelativeToTheWorkingDirectory) {
  WriteFile(root_ / "data" / "rserver.conf", "LogDir=deflogs\n");
  WriteFile(root_ / "work" / "other.conf", "LogDir=otherlogs\n");

  auto r = execution::Init({"-c", "other.conf", "debug"}, env_);
  ASSERT_TRUE(r.ok) << out_.str();
  EXPECT_TRUE(r.debug);
  EXPECT_EQ(r.configPath, "other.conf");
  EXPECT_EQ(config::Get(config::key::kConfigPath), "other.conf");
  EXPECT_EQ(config::Get(config::key::kLogDir), Bin() + "/otherlogs");
  for (const char* f : {"debug.log", "rserver.log"}) {
    EXPECT_TRUE(fs::exists(root_ / "bin" / "otherlogs" / f)) << f;
  }
  EXPECT_FALSE(fs::exists(root_ / "bin" / "deflogs"));
}

// A missing file is reported but does not stop start-up. The message can reach error.log only
// because the loggers are set up after the failed load, from the default LogDir.
TEST_F(InitTest, MissingConfigurationGoesOnWithTheDefaults) {
  auto r = execution::Init({"-c", "missing.conf"}, env_);
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.debug);

  std::string printed = out_.str();
  ASSERT_FALSE(printed.empty());
  EXPECT_NE(printed.find("missing.conf"), std::string::npos);
  // The final newline is cut off, since the log ends the same text with \r\n instead.
  std::string errorText = printed.substr(0, printed.size() - 1);

  fs::path logs = root_ / "bin" / "log";  // the default LogDir "log"
  std::string errorLog = ReadAll(logs / "error.log");
  EXPECT_TRUE(errorLog.ends_with("] " + errorText + "\r\n")) << errorLog;
  EXPECT_NE(ReadAll(logs / "rserver.log").find("Starting server."), std::string::npos);
  EXPECT_FALSE(fs::exists(logs / "debug.log"));
  EXPECT_FALSE(logger::Exists("debug"));

  const auto& c = config::Store();
  EXPECT_EQ(c.Get(config::key::kNodeAllowHosts), "localhost");
  EXPECT_EQ(c.Get(config::key::kFileRetentionPeriod), "14");
  EXPECT_EQ(c.Get(config::key::kSvwrCGIURL), "http://localhost/scripts/vcor/vcviewer.exe");
  EXPECT_EQ(c.Get(config::key::kConfigPath), "missing.conf");
}

// Unlike a missing file, any other read failure ends start-up, though the loggers are still
// created first so that the error reaches error.log. The exit status is 0 here too, so a caller
// has to check ok.
TEST_F(InitTest, UnreadableConfigurationStopsAfterLoggingIt) {
  // A path through a file: the failure is "not a directory", not a missing file.
  WriteFile(root_ / "work" / "plain", "");
  auto r = execution::Init({"-c", "plain/rserver.conf"}, env_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exitStatus, 0);
  std::string printed = out_.str();
  ASSERT_FALSE(printed.empty());
  std::string errorLog = ReadAll(root_ / "bin" / "log" / "error.log");
  EXPECT_TRUE(errorLog.ends_with("] " + printed.substr(0, printed.size() - 1) + "\r\n"))
      << errorLog;
  EXPECT_FALSE(fs::exists(root_ / "bin" / "log" / "rserver.log"));  // no summary
}

// "06:00" lacks the seconds, "24:00:00" has an hour past 23, and 1000 days is over the limit for
// the retention period. Each stops start-up with its message on the output stream and exit status
// 0.
TEST_F(InitTest, BadLoggerSettingsStopStartUp) {
  struct Case {
    std::string conf, text;
  } cases[] = {
      {"LogRotateTime=06:00\n", "invalid rotation time\n"},
      {"LogRotateTime=24:00:00\n", "invalid rotation time\n"},
      {"FileRetentionPeriod=1000\n", "FileRetentionPeriod is less than 999\n"},
  };
  for (const auto& c : cases) {
    WriteFile(root_ / "data" / "rserver.conf", c.conf);
    // The output is compared as a whole, so the previous row's message must go first.
    out_.str("");
    // SetUp ran only once for all rows, so the store and the loggers are reset by hand. Otherwise
    // settings from the row before could still be there.
    config::Store().Clear();
    logger::ResetForTest();
    auto r = execution::Init({}, env_);
    EXPECT_FALSE(r.ok) << c.conf;
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(out_.str(), c.text);
  }
  // A log directory that can't be made.
  WriteFile(root_ / "bin" / "blocker", "");
  WriteFile(root_ / "data" / "rserver.conf", "LogDir=blocker/logs\n");
  config::Store().Clear();
  logger::ResetForTest();
  out_.str("");
  auto r = execution::Init({}, env_);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(out_.str().find("blocker/logs"), std::string::npos) << out_.str();
}

// A colon anywhere, as in "D:log", or a leading slash leaves the value alone. Everything else gets
// the directory and a slash in front, including a value that starts with backslashes. The join is
// plain text, so ".." stays in the result.
TEST(LogDirectory, MadeAbsoluteUnlessItHasAColonOrALeadingSlash) {
  const std::string exe = "/opt/tidewire/bin";
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {
      {"logs", exe + "/logs"},
      {"C:\\Vellicor\\log", "C:\\Vellicor\\log"},
      {"D:log", "D:log"},
      {"\\\\server\\share\\log", exe + "/\\\\server\\share\\log"},
      {"/var/log/tidewire", "/var/log/tidewire"},
      {"../log", exe + "/../log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execution::AbsoluteLogDirectory(c.value, exe), c.want) << c.value;
  }

  // The same rule applied to the stored setting. This test has no fixture, so it empties the store
  // itself before and after.
  config::Store().Clear();
  config::Store().Set(config::key::kLogDir, "logs");
  ASSERT_TRUE(execution::AdjustLogDirectory(exe));
  EXPECT_EQ(config::Get(config::key::kLogDir), exe + "/logs");
  config::Store().Clear();
}

TEST(DefaultConfigPath, DataBesideTheExecutablesDirectory) {
  EXPECT_EQ(execution::DefaultConfigPath("/opt/tidewire/bin"), "/opt/tidewire/data/rserver.conf");
  // A trailing slash must not count as a level of its own, or the result would be
  // /opt/tidewire/bin/data/rserver.conf.
  EXPECT_EQ(execution::DefaultConfigPath("/opt/tidewire/bin/"), "/opt/tidewire/data/rserver.conf");
  // Asks for the directory of the running program, so the check below holds only while this test
  // binary is called execution_test.
  auto dir = execution::ExecutableDirectory();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::exists(fs::path(*dir) / "execution_test"));
}

}  // namespace
