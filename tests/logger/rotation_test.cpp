// Rotation schedules, dated names, retention and recovery of the file writer.
#include <gtest/gtest.h>

#include "log_fixture.hpp"
#include "logger/logger.hpp"
#include "logger/writer.hpp"

namespace {

using namespace logtest;
using std::chrono::hours;
using std::chrono::seconds;

// Checks when the log file is rotated, what the moved file is called and which dated files are
// deleted. The parsing and naming functions are called directly with given times; the LogTest
// cases move the fake clock and write records, because rotation happens as part of a write. A
// write that is due first moves the current file's content to the name dated the day before and
// deletes outdated files, and then writes its record to a new file. The first due time is computed
// when the logger is created, so tests set the clock before that.
TEST(RotateTime, FirstDueTime) {
  // Must stand before the table, because Local converts the times in the rows with the zone in
  // force at that moment.
  ZoneGuard zone("JST-9");
  struct Case {
    const char* schedule;
    // The fraction of the start second is dropped: at 06:00:00.900 the schedule "06:00:00" has
    // passed and waits for the next day, while "06:00:01" is still due the same day. An empty
    // schedule works like "day".
    TimePoint start;
    TimePoint due;
    // The step by which the due time advances after a rotation.
    seconds interval;
  } cases[] = {
      {"06:00:00", Local(2024, 5, 1, 7, 0, 0), Local(2024, 5, 2, 6, 0, 0), hours(24)},
      {"06:00:00", Local(2024, 5, 1, 5, 0, 0), Local(2024, 5, 1, 6, 0, 0), hours(24)},
      // The same second counts as passed.
      {"06:00:00", Local(2024, 5, 1, 6, 0, 0, 900), Local(2024, 5, 2, 6, 0, 0), hours(24)},
      {"06:00:01", Local(2024, 5, 1, 6, 0, 0, 900), Local(2024, 5, 1, 6, 0, 1), hours(24)},
      {"23:59:59", Local(2024, 12, 31, 12, 0, 0), Local(2024, 12, 31, 23, 59, 59), hours(24)},
      {"hour", Local(2024, 5, 1, 23, 10, 0), Local(2024, 5, 2, 0, 0, 0), hours(1)},
      {"hour", Local(2024, 5, 1, 9, 0, 0), Local(2024, 5, 1, 10, 0, 0), hours(1)},
      {"day", Local(2024, 5, 1, 13, 0, 0), Local(2024, 5, 2, 0, 0, 0), hours(24)},
      {"", Local(2024, 2, 29, 0, 0, 0), Local(2024, 3, 1, 0, 0, 0), hours(24)},
      {"00:00:00", Local(2024, 5, 1, 0, 0, 1), Local(2024, 5, 2, 0, 0, 0), hours(24)},
  };
  for (const auto& c : cases) {
    auto s = logger::ParseRotateTime(c.schedule, c.start);
    ASSERT_TRUE(s) << c.schedule;
    EXPECT_EQ(s->nextRotate, c.due) << c.schedule << " at " << logger::FormatTimeStamp(c.start);
    EXPECT_EQ(s->rotateInterval, c.interval) << c.schedule;
  }
  auto immediate = logger::ParseRotateTime("immediate", Local(2024, 5, 1, 7, 0, 0));
  ASSERT_TRUE(immediate);
  // With a zero interval the due time never moves ahead, so each write finds a rotation due.
  EXPECT_EQ(immediate->rotateInterval, seconds(0));
}

TEST(RotateTime, RefusedValues) {
  // A time needs exactly two digits in each field, colons between them and values up to 23:59:59.
  // Blanks and signs are refused, and the keywords must be in lower case.
  for (const char* bad : {"24:00:00", "6:00:00", "06:00", "06:60:00", "06:00:60", "06-00-00",
                          "06:00:00 ", " 06:00:00", "Day", "HOUR", "06:00:0a", "+6:00:00"}) {
    auto s = logger::ParseRotateTime(bad, std::chrono::system_clock::now());
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().text, "invalid rotation time") << bad;
  }
}

TEST(Retention, Values) {
  // An empty setting means the default of 14 days.
  EXPECT_EQ(*logger::ParseRetention(""), 14);
  EXPECT_EQ(*logger::ParseRetention("999"), 999);
  // Zero and negative periods are accepted; only the upper end is limited, with 999 as the largest
  // value.
  EXPECT_EQ(*logger::ParseRetention("0"), 0);
  EXPECT_EQ(*logger::ParseRetention("-3"), -3);
  EXPECT_EQ(*logger::ParseRetention("+7"), 7);
  auto tooLong = logger::ParseRetention("1000");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text, "FileRetentionPeriod is less than 999");
  // The last value is too large for any built-in integer type and must be refused, not cut down to
  // fit.
  for (const char* bad : {"abc", "14d", " 14", "1.5", "+", "-", "++1", "99999999999999999999"}) {
    auto r = logger::ParseRetention(bad);
    ASSERT_FALSE(r) << bad;
    // The message must quote the refused value, so that the faulty setting can be found.
    EXPECT_NE(r.error().text.find(bad), std::string::npos) << r.error().text;
  }
}

TEST_F(LogTest, CreateLoggerRefusesBadSettings) {
  auto s = logger::CreateLogger("info", dir(), "rserver.log", "6:00:00", "14");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "invalid rotation time");
  // Reuses the name on purpose: if the failed attempt before had registered "info", this call
  // would succeed as a second creation and its settings would go unchecked.
  s = logger::CreateLogger("info", dir(), "rserver.log", "day", "1000");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "FileRetentionPeriod is less than 999");
  EXPECT_TRUE(logger::CreateLogger("info", dir(), "rserver.log", "day", "999"));
  EXPECT_EQ(logger::FindWriter("info")->FileRetentionPeriod(), 999);
}

TEST(DatedNames, DayBeforeAndSuffix) {
  ZoneGuard zone("JST-9");
  // Just after midnight local time, which is still the previous day in UTC.
  EXPECT_EQ(logger::RotatedName("rserver.log", Local(2024, 5, 1, 0, 0, 5)), "rserver.log.20240430");
  // The day before is a calendar step: 1 March 2024 goes back to 29 February, and below 1 January
  // goes back into the old year.
  EXPECT_EQ(logger::RotatedName("rserver.log", Local(2024, 3, 1, 12, 0, 0)),
            "rserver.log.20240229");
  EXPECT_EQ(logger::RotatedName("a.log", Local(2025, 1, 1, 23, 0, 0)), "a.log.20241231");

  TimePoint t;
  ASSERT_TRUE(logger::DateSuffix("rserver.log.20240505", t));
  // The suffix is read as midnight UTC, although RotatedName takes the local day. In UTC+9 the
  // file's date therefore falls at 09:00 local time, which matters for the retention limit.
  EXPECT_EQ(t, std::chrono::sys_days{std::chrono::year{2024} / 5 / 5});
  // Refused are suffixes that aren't exactly eight digits and dates that don't exist, such as 30
  // February, month 13 or day 0.
  for (const char* bad : {"rserver.log.bak", "rserver.log", "rserver.log.2024050",
                          "rserver.log.202405051", "rserver.log.20240230", "rserver.log.20241301",
                          "rserver.log.20240500", "rserver.log.2024-5-5"}) {
    EXPECT_FALSE(logger::DateSuffix(bad, t)) << bad;
  }
}

TEST_F(LogTest, DayRotationAfterMidnightRenamesToYesterday) {
  clock_->Set(Local(2024, 5, 1, 23, 59, 50));
  ASSERT_TRUE(logger::CreateLogger("info", dir(), "rserver.log", "day", "14"));
  // The writer is fetched to read its next due time, which the Print calls don't show.
  auto w = logger::FindWriter("info");
  EXPECT_EQ(w->NextRotate(), Local(2024, 5, 2, 0, 0, 0));

  logger::Print("info", "before midnight");
  // The last millisecond before the due time must not rotate yet.
  clock_->Set(Local(2024, 5, 1, 23, 59, 59, 999));
  logger::Print("info", "still before");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"rserver.log"});

  clock_->Set(Local(2024, 5, 2, 0, 0, 1));
  logger::Print("info", "after midnight");
  // The dated name comes from the time of the write that rotates, less one day, not from the
  // records in the file.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"rserver.log", "rserver.log.20240501"}));
  EXPECT_EQ(ReadAll(path("rserver.log.20240501")),
            "[2024-05-01T23:59:50.000+09:00] before midnight\r\n"
            "[2024-05-01T23:59:59.999+09:00] still before\r\n");
  EXPECT_EQ(ReadAll(path("rserver.log")), "[2024-05-02T00:00:01.000+09:00] after midnight\r\n");
  // The due time advances by one interval from midnight, not from the write at 00:00:01, so late
  // writes don't make it drift.
  EXPECT_EQ(w->NextRotate(), Local(2024, 5, 3, 0, 0, 0));
}

TEST_F(LogTest, RetentionDeletesOldDatedFilesAndStopsAtTheFirstKeptOne) {
  // The scan goes by name order, in which the digits of a date sort before "old". The file
  // error.log.20240101 belongs to another log and must stay, however old its date.
  for (const char* name :
       {"rserver.log.20240503", "rserver.log.20240504", "rserver.log.20240505",
        "rserver.log.20240510", "rserver.log.old.20240101", "error.log.20240101"}) {
    Touch(path(name));
  }
  clock_->Set(Local(2024, 5, 19, 12, 0, 0));
  ASSERT_TRUE(logger::CreateLogger("info", dir(), "rserver.log", "day", "14"));
  // Gives the coming rotation a file to move; it becomes rserver.log.20240519.
  logger::Print("info", "on the 19th");

  // 2024-05-20 00:00:05 at UTC+9: the limit is 2024-05-05 00:00:05 local.
  // The file dated 4 May (00:00 UTC) is before it; the one dated 5 May
  // (09:00 local) is not, and the scan stops there, so the later name
  // rserver.log.old.20240101 stays although its date is old.
  clock_->Set(Local(2024, 5, 20, 0, 0, 5));
  logger::Print("info", "on the 20th");
  // The limit lies 15 days before 20 May, one day more than the period of 14, which is why the
  // file of 5 May is still kept.
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{"error.log.20240101", "rserver.log", "rserver.log.20240505",
                                      "rserver.log.20240510", "rserver.log.20240519",
                                      "rserver.log.old.20240101"}));
  EXPECT_EQ(ReadAll(path("rserver.log.20240519")),
            "[2024-05-19T12:00:00.000+09:00] on the 19th\r\n");
}

TEST_F(LogTest, NamesWithoutADateAreNeverDeleted) {
  // Only the end of the name has to be a date: rserver.log.zzz.20240102 counts as dated and goes,
  // while the endings "bak" and "2024" are no dates and stay.
  for (const char* name : {"rserver.log.20240101", "rserver.log.bak", "rserver.log.2024",
                           "rserver.log.zzz.20240102"}) {
    Touch(path(name));
  }
  clock_->Set(Local(2024, 5, 19, 23, 0, 0));
  ASSERT_TRUE(logger::CreateLogger("info", dir(), "rserver.log", "day", "0"));
  logger::Print("info", "a");
  clock_->Set(Local(2024, 5, 20, 0, 0, 1));
  logger::Print("info", "b");
  // The file just moved, 20240519, sorts before the "zzz" file but doesn't end the scan, or that
  // file would have stayed.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"rserver.log", "rserver.log.2024",
                                                   "rserver.log.20240519", "rserver.log.bak"}));
}

TEST_F(LogTest, HourlyRotationsOnOneDayLoseNothing) {
  clock_->Set(Local(2024, 5, 10, 10, 30, 0));
  ASSERT_TRUE(logger::CreateLogger("info", dir(), "rserver.log", "hour", "14"));
  auto w = logger::FindWriter("info");
  EXPECT_EQ(w->NextRotate(), Local(2024, 5, 10, 11, 0, 0));

  logger::Print("info", "r1");
  clock_->Set(Local(2024, 5, 10, 11, 0, 0));  // due exactly now
  // A write at the due time itself already rotates, so r1 moves to the file dated 9 May and r2
  // starts a new one.
  logger::Print("info", "r2");
  clock_->Set(Local(2024, 5, 10, 12, 0, 1));
  logger::Print("info", "r3");
  // A quiet spell: the next rotation trails behind and each write catches up once.
  clock_->Set(Local(2024, 5, 10, 15, 30, 0));
  // This write was due at 13:00. It rotates once and moves the due time one hour on to 14:00,
  // although the clock shows 15:30.
  logger::Print("info", "r4");
  EXPECT_EQ(w->NextRotate(), Local(2024, 5, 10, 14, 0, 0));
  logger::Print("info", "r5");
  EXPECT_EQ(w->NextRotate(), Local(2024, 5, 10, 15, 0, 0));
  logger::Print("info", "r6");
  EXPECT_EQ(w->NextRotate(), Local(2024, 5, 10, 16, 0, 0));
  // The due time is now 16:00, ahead of the clock, so r7 joins r6 in the current file.
  logger::Print("info", "r7");

  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"rserver.log", "rserver.log.20240509"}));
  // The five rotations triggered by r2 to r6 all lead to the same dated name, so each must append;
  // a plain rename would leave only r5 here.
  EXPECT_EQ(ReadAll(path("rserver.log.20240509")),
            "[2024-05-10T10:30:00.000+09:00] r1\r\n"
            "[2024-05-10T11:00:00.000+09:00] r2\r\n"
            "[2024-05-10T12:00:01.000+09:00] r3\r\n"
            "[2024-05-10T15:30:00.000+09:00] r4\r\n"
            "[2024-05-10T15:30:00.000+09:00] r5\r\n");
  EXPECT_EQ(ReadAll(path("rserver.log")),
            "[2024-05-10T15:30:00.000+09:00] r6\r\n"
            "[2024-05-10T15:30:00.000+09:00] r7\r\n");
}

TEST_F(LogTest, ImmediateRotationKeepsEveryRecordInOrder) {
  // A dated file that already exists must be extended, not replaced.
  Touch(path("rserver.log.20240430"), "earlier content\r\n");
  ASSERT_TRUE(logger::CreateLogger("info", dir(), "rserver.log", "immediate", "14"));
  // A rotation is due here too, but there is no current file yet, so nothing is moved.
  logger::Print("info", "a");
  logger::Print("info", "b");
  logger::Print("info", "c");
  EXPECT_EQ(ReadAll(path("rserver.log.20240430")),
            "earlier content\r\n"
            "[2024-05-01T13:45:07.123+09:00] a\r\n"
            "[2024-05-01T13:45:07.123+09:00] b\r\n");
  EXPECT_EQ(ReadAll(path("rserver.log")), "[2024-05-01T13:45:07.123+09:00] c\r\n");
}

TEST_F(LogTest, NegativeRetentionNeverDeletesWhatThisRotationMoved) {
  Touch(path("rserver.log.20240420"));
  // A negative period puts the limit after the present, so by date alone even yesterday's file
  // would be outdated.
  ASSERT_TRUE(logger::CreateLogger("info", dir(), "rserver.log", "immediate", "-5"));
  logger::Print("info", "a");
  logger::Print("info", "b");
  // The file of 20 April goes, but the one that took record "a" in this rotation must stay, or the
  // record would be lost right after the move.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"rserver.log", "rserver.log.20240430"}));
  EXPECT_EQ(ReadAll(path("rserver.log.20240430")), "[2024-05-01T13:45:07.123+09:00] a\r\n");
}

// Retention periods of many years and dates far from today once made the
// time arithmetic overflow (a day count past int, nanoseconds past 64 bits),
// so that the file kept for year 9999 could be deleted.
TEST_F(LogTest, FarRetentionsAndDatesStayWithinRange) {
  struct Case {
    // -2147483648 is the smallest 32-bit int, so its negation doesn't fit an int. 200000 days are
    // about 547 years, more than the roughly 292 years that 64 bits of nanoseconds can span in one
    // direction.
    const char* retention;
    std::vector<std::string> before;
    std::vector<std::string> after;
  } cases[] = {
      {"-2147483648", {"rserver.log.20240420"}, {"rserver.log", "rserver.log.20240430"}},
      {"-200000", {"rserver.log.20240420"}, {"rserver.log", "rserver.log.20240430"}},
      {"0",
       {"rserver.log.20240420", "rserver.log.99991231"},
       {"rserver.log", "rserver.log.20240430", "rserver.log.99991231"}},
  };
  for (const Case& c : cases) {
    // Without the reset, CreateLogger would keep the "info" logger of the previous row with its
    // old retention. The fake clock stays installed, so the moved file is dated 30 April in each
    // row.
    logger::ResetForTest();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& name : c.before) Touch(path(name));
    ASSERT_TRUE(logger::CreateLogger("info", dir(), "rserver.log", "immediate", c.retention));
    logger::Print("info", "a");
    logger::Print("info", "b");
    EXPECT_EQ(Names(dir_), c.after) << c.retention;
  }
}

TEST_F(LogTest, NextRecordReopensAfterAFailure) {
  // A directory below the fixture's own, so that it can be removed and made again while the
  // temporary directory stays.
  std::string logDir = (dir_ / "logs").string();
  ASSERT_TRUE(logger::CreateLogger("info", logDir, "rserver.log", "immediate", "14"));
  // Writes go straight to the writer, because its Write returns the status that the test needs to
  // see.
  auto w = logger::FindWriter("info");
  ASSERT_TRUE(w->Write("a\n"));

  fs::remove_all(logDir);
  auto s = w->Write("lost in rotation\n");  // the directory can't be listed
  EXPECT_FALSE(s);
  s = w->Write("lost at open\n");  // the file can't be opened
  EXPECT_FALSE(s);

  // The test puts the directory back itself; the same writer must then recover without a new
  // CreateLogger call.
  fs::create_directory(logDir);
  ASSERT_TRUE(w->Write("d\n"));
  // Only "d" is there: records whose write failed are not kept for a later attempt.
  EXPECT_EQ(ReadAll(fs::path(logDir) / "rserver.log"), "[2024-05-01T13:45:07.123+09:00] d\r\n");
}

}  // namespace
