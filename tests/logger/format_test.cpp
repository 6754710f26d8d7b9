// Records on disk, the logger set and the logging shortcuts.
#include <gtest/gtest.h>

#include <thread>

#include "config/config.hpp"
#include "config/websocket_log.hpp"
#include "log_fixture.hpp"
#include "logger/error_log.hpp"
#include "logger/logger.hpp"
#include "logger/writer.hpp"

namespace {

using namespace logtest;

// Checks the text that reaches the log files and the rules for creating loggers. LogTest fixes the
// clock at 13:45:07.123 on 1 May 2024 in UTC+9, so stamps can be compared as literals. The file
// tests create a named logger, write through one of the shortcuts and read the whole file back
// while the logger still exists, so a record must have reached the file when the call returns.
// Loggers, the settings store and the WebSocket switch outlive a test, so the fixtures reset them.
class RecordTest : public LogTest {
 protected:
  void SetUp() override {
    // Must come first: it drops all loggers and installs the fake clock, so a logger created
    // before it would be lost.
    LogTest::SetUp();
    ASSERT_TRUE(logger::CreateLogger("info", dir(), "rserver.log", "day", "14"));
  }
  std::string Log() const { return ReadAll(path("rserver.log")); }
};

TEST_F(RecordTest, RecordIsStampedAndEndsWithCarriageReturnLineFeed) {
  logger::Print("info", "abc");
  EXPECT_EQ(Log(), "[2024-05-01T13:45:07.123+09:00] abc\r\n");

  // A record that ends with a line feed gets no second one; inner line feeds stay.
  clock_->Set(Local(2024, 5, 1, 13, 45, 8, 9));
  // The final line feed is replaced by the record's carriage return and line feed, while the one
  // after "two" stays bare.
  logger::Write("info", "two\nlines\n");
  logger::Printf("info", "n={} s={}", 5, "x");
  EXPECT_EQ(Log(),
            "[2024-05-01T13:45:07.123+09:00] abc\r\n"
            "[2024-05-01T13:45:08.009+09:00] two\nlines\r\n"
            "[2024-05-01T13:45:08.009+09:00] n=5 s=x\r\n");
}

TEST_F(RecordTest, ConfigurationSummaryKeepsItsTabAndInnerLineFeeds) {
  config::Config c;
  config::SetDefaults(c);
  // Set only so that the last check can prove the summary doesn't show the password.
  c.Set(config::key::kNodeBasicPassword, "secret");
  std::string summary = config::Summary(c);
  logger::Print("info", "Starting server.");
  logger::Print("info", summary);

  std::string log = Log();
  std::string stamp = "[2024-05-01T13:45:07.123+09:00] ";
  std::string expected = stamp + "Starting server.\r\n" + stamp + summary + "\r\n";
  EXPECT_EQ(log, expected);
  // The summary ends with a lone tab after its closing rule, not with a line feed, so the record's
  // own line end follows the tab.
  EXPECT_NE(log.find("---------------\n\t\r\n"), std::string::npos);
  EXPECT_EQ(log.find("\r\n  "), std::string::npos);  // inner lines end with bare line feeds
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(RecordTest, WriteToFileHandlesAccessLogRecordsLikeLoggerRecords) {
  ASSERT_TRUE(logger::CreateLogger("http", dir(), "http.log", "day", "14"));
  logger::WriteToFile("http", "- [127.0.0.1] \"GET /api HTTP/1.1\" 200 -\n");
  logger::WriteToFile("http", "no line feed");
  // An empty text still makes a record, with the stamp and its blank.
  logger::WriteToFile("http", "");
  EXPECT_EQ(ReadAll(path("http.log")),
            "[2024-05-01T13:45:07.123+09:00] - [127.0.0.1] \"GET /api HTTP/1.1\" 200 -\r\n"
            "[2024-05-01T13:45:07.123+09:00] no line feed\r\n"
            "[2024-05-01T13:45:07.123+09:00] \r\n");
}

TEST(TimeStamp, OffsetsAndMilliseconds) {
  struct Case {
    // POSIX zone texts count westward, so the sign is the reverse of the printed one: "JST-9"
    // prints +09:00 and "EST5" prints -05:00.
    const char* tz;
    int ms;
    const char* want;
  } cases[] = {
      {"JST-9", 123, "2024-05-01T13:45:07.123+09:00"},
      {"UTC0", 0, "2024-05-01T13:45:07.000+00:00"},
      {"EST5", 999, "2024-05-01T13:45:07.999-05:00"},
      {"IST-5:30", 7, "2024-05-01T13:45:07.007+05:30"},
      {"NST3:30", 50, "2024-05-01T13:45:07.050-03:30"},
  };
  // Saves the TZ found at the start and restores it at the end; Use in the loop only switches
  // zones and saves nothing.
  ZoneGuard guard("UTC0");
  for (const auto& c : cases) {
    ZoneGuard::Use(c.tz);
    // Local and FormatTimeStamp both use the zone set just before, so the clock time stays
    // 13:45:07 in each row and only the offset changes.
    EXPECT_EQ(logger::FormatTimeStamp(Local(2024, 5, 1, 13, 45, 7, c.ms)), c.want) << c.tz;
  }
}

TEST_F(LogTest, PrintToMissingLoggerWritesNothing) {
  logger::Print("debug", "not in debug mode", 1);
  logger::Printf("debug", "x {}", 2);
  logger::PrintWithCallStack(std::source_location::current(), "debug", "y");
  logger::Write("debug", "z");
  logger::WriteToFile("debug", "z");
  EXPECT_FALSE(logger::Exists("debug"));
  // Log files appear with their first record, so an empty directory shows that none of the calls
  // wrote.
  EXPECT_TRUE(Names(dir_).empty());
}

TEST_F(LogTest, PrintWithCallStackNamesTheSourceRelativeToTheRoot) {
  ASSERT_TRUE(logger::CreateLogger("error", dir(), "error.log", "day", "14"));
  // Holds the line number of the call below, so the two lines must stay next to each other.
  int line = __LINE__ + 1;
  logger::PrintWithCallStack(std::source_location::current(), "error", "failed: {}", "x");
  EXPECT_EQ(ReadAll(path("error.log")),
            "[2024-05-01T13:45:07.123+09:00] tests/logger/format_test.cpp:" + std::to_string(line) +
                ": failed: x\r\n");
}

TEST(PrintForm, SpaceOnlyBetweenTwoNonTexts) {
  using logger::detail::Join;
  // Only the pairs 1, 2 and 3.5, true have no text on either side and get a space; "b" keeps 2 and
  // 3.5 together without one.
  EXPECT_EQ(Join("a", 1, 2, "b", 3.5, true), "a1 2b3.5 true");
  EXPECT_EQ(Join("x", "y", std::string("z")), "xyz");
  EXPECT_EQ(Join(1, "=", 2), "1=2");
  EXPECT_EQ(Join(false), "false");
}

// Adds a "ws" logger and clears the settings store on both sides of a test, so that no setting
// leaks in or out.
class WebSocketLogTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    config::Store().Clear();
    ASSERT_TRUE(logger::CreateLogger("ws", dir(), "websocket.log", "day", "14"));
  }
  void TearDown() override {
    config::Store().Clear();
    // The switch is set apart from the store, so clearing the store doesn't turn it off.
    logger::SetDetailedWebSocketLog(false);
    LogTest::TearDown();
  }
};

TEST_F(WebSocketLogTest, WritesValuesAsAListOnlyWhenExactlyOn) {
  // Start-up sets the switch from the settings.
  auto set = [](const char* value) {
    config::Store().Set(config::key::kAllWebSocketLog, value);
    // The logger takes a plain bool, so the setting has to be evaluated again after each change to
    // the store.
    logger::SetDetailedWebSocketLog(config::DetailedWebSocketLog(config::Store()));
  };
  set("On");
  logger::OutputWebSocketLog("hidden");
  logger::OutputWebSocketLogf("hidden {}", 1);
  set("off");
  logger::OutputWebSocketLog("hidden");
  // Both "On" and "off" must leave the switch off; the comparison is exact, including case.
  EXPECT_FALSE(fs::exists(path("websocket.log")));

  set("on");
  logger::OutputWebSocketLog("single text");
  // Here the values are parted by spaces even next to a text, unlike in Print, and put in
  // brackets. The formatted variant adds no brackets.
  logger::OutputWebSocketLog("a", 1, true);
  logger::OutputWebSocketLogf("f {}", 2);
  EXPECT_EQ(ReadAll(path("websocket.log")),
            "[2024-05-01T13:45:07.123+09:00] [single text]\r\n"
            "[2024-05-01T13:45:07.123+09:00] [a 1 true]\r\n"
            "[2024-05-01T13:45:07.123+09:00] f 2\r\n");
}

TEST_F(LogTest, ErrorWithLogReturnsWhatItLogs) {
  ASSERT_TRUE(logger::CreateLogger("error", dir(), "error.log", "day", "14"));
  // The pieces are joined by the rule of Print: all three are texts, so no spaces are added.
  common::Error e = logger::ErrorWithLog("key [", "x", "] is not string.");
  EXPECT_EQ(e.text, "key [x] is not string.");
  common::Error f = logger::ErrorWithLogf("code {}", 7);
  EXPECT_EQ(f.text, "code 7");
  EXPECT_EQ(ReadAll(path("error.log")),
            "[2024-05-01T13:45:07.123+09:00] key [x] is not string.\r\n"
            "[2024-05-01T13:45:07.123+09:00] code 7\r\n");
}

TEST_F(LogTest, CreateLoggerArgumentsAndExistingNames) {
  // Each tuple leaves one of name, directory and file name empty, while schedule and retention
  // stay valid, so the refusal can only come from the empty argument.
  for (auto [name, d, file] :
       {std::tuple{"", dir(), "a.log"}, std::tuple{"a", std::string(), "a.log"},
        std::tuple{"a", dir(), ""}}) {
    auto s = logger::CreateLogger(name, d, file, "day", "14");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "invalid arguments");
  }

  // The directory is made with its parents; the file waits for the first record.
  std::string nested = (dir_ / "a" / "b" / "log").string();
  ASSERT_TRUE(logger::CreateLogger("info", nested, "rserver.log", "day", "14"));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_FALSE(fs::exists(fs::path(nested) / "rserver.log"));

  // A second creation of the same name succeeds and keeps the first logger.
  ASSERT_TRUE(logger::CreateLogger("info", dir(), "other.log", "hour", "3"));
  logger::Print("info", "kept");
  EXPECT_FALSE(fs::exists(path("other.log")));
  EXPECT_EQ(ReadAll(fs::path(nested) / "rserver.log"), "[2024-05-01T13:45:07.123+09:00] kept\r\n");

  // A directory that can't be made (a file is in the way) is reported.
  Touch(path("blocker"));
  // Empty schedule and retention stand for the defaults, so the failure comes from the directory
  // alone.
  auto s = logger::CreateLogger("ws", (dir_ / "blocker" / "x").string(), "websocket.log", "", "");
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().text.empty());
  // A failed creation must not leave the name registered.
  EXPECT_FALSE(logger::Exists("ws"));
}

TEST_F(LogTest, ConcurrentRecordsStayWholeAcrossRotations) {
  // "immediate" rotates before every record: the lock must cover rotation
  // and reopening, or records get lost or torn.
  ASSERT_TRUE(logger::CreateLogger("info", dir(), "rserver.log", "immediate", "14"));
  // 600 records in all. The clock stands still, so every rotation moves to the same dated file.
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) logger::Printf("info", "t{} r{} payload", t, i);
    });
  }
  for (auto& th : threads) th.join();

  // The dated file holds the older records and must come first, or the order check below would
  // fail.
  std::string all = ReadAll(path("rserver.log.20240430")) + ReadAll(path("rserver.log"));
  std::istringstream in(all);
  std::string line;
  int count = 0;
  std::vector<int> next(kThreads, 0);
  while (std::getline(in, line, '\n')) {
    // The bracketed stamp is 31 characters, and the blank and the "t" make 33, so the thread
    // number starts at index 33.
    ASSERT_EQ(line.substr(0, 33), "[2024-05-01T13:45:07.123+09:00] t") << line;
    ASSERT_EQ(line.back(), '\r') << line;
    int t = 0, r = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + 33, "%d r%d payload", &t, &r), 2) << line;
    // Threads may interleave freely, but the records of one thread must count up from 0 without a
    // gap.
    EXPECT_EQ(r, next[t]++) << "records of one thread out of order";
    ++count;
  }
  // Catches records missing at a thread's end, which the order check can't see.
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
