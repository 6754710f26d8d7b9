/*
 * Appends time-stamped records to a log file, moves that file to a dated name when a rotation is
 * due, and then deletes dated files past the retention period. ParseRotateTime and ParseRetention
 * turn the settings' text into the schedule and day count that the constructor takes. Write drives
 * the rest while holding mu_: it opens the file if closed, reads the clock once, rotates if that
 * time calls for it, then builds and writes the line. The stream, the next rotation time and the
 * cached stamp are shared between calls, so they are changed under that lock.
 */
#include "logger/writer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/platform.hpp"

namespace logger {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
namespace platform = common::platform;

constexpr seconds kDay{24 * 60 * 60};
constexpr seconds kHour{60 * 60};

// Takes the error number as a value, so a caller can save errno before a clean-up call overwrites
// it.
common::Error SystemError(std::string_view op, const std::string& path, int err) {
  std::error_code ec(err, std::generic_category());
  return common::Error(std::string(op) + " " + path + ": " + ec.message(), ec);
}

// Whole seconds since the epoch, rounded down.
long long FloorSeconds(TimePoint t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

platform::LocalCalendar LocalCalendar(TimePoint t) {
  return platform::LocalTime(static_cast<std::time_t>(FloorSeconds(t)));
}

std::tm LocalTm(TimePoint t) {
  return LocalCalendar(t).tm;
}

// The local calendar time `tm` (normalised by mktime, so hour 24 is the
// next day's midnight), keeping the sub-second part `frac`.
// A TimePoint counts nanoseconds: it holds about 292 years either side of
// 1970. Times beyond (far retention periods, far dates in file names) are
// taken as its ends.
constexpr long long kTimePointSeconds =
    std::chrono::duration_cast<seconds>(system_clock::duration::max()).count() - 1;
// The same bound in days. Taking one off leaves room for a part of a day or second to be added
// without overflow.
constexpr long long kTimePointDays =
    std::chrono::duration_cast<std::chrono::days>(system_clock::duration::max()).count() - 1;

TimePoint FromLocal(std::tm tm, system_clock::duration frac = {}) {
  // A negative value makes mktime work out whether summer time applies on the resulting date; the
  // flag copied from another day could shift the result by an hour.
  tm.tm_isdst = -1;
  std::time_t s = std::mktime(&tm);
  if (s >= kTimePointSeconds) return TimePoint::max();
  if (s <= -kTimePointSeconds) return TimePoint::min();
  return system_clock::from_time_t(s) + frac;
}

// t plus `days` calendar days in local time (the wall clock time stays).
TimePoint AddDays(TimePoint t, int days) {
  std::tm tm = LocalTm(t);
  // Beyond the TimePoint's range either way; keeps tm_mday from overflowing.
  tm.tm_mday +=
      std::clamp(days, static_cast<int>(-2 * kTimePointDays), static_cast<int>(2 * kTimePointDays));
  // Rounding down keeps this part between zero and one second, also for times before 1970.
  auto frac = t - system_clock::from_time_t(static_cast<std::time_t>(FloorSeconds(t)));
  return FromLocal(tm, frac);
}

// The caller must have checked that s reaches at + 1. out is set even when the value exceeds max,
// so it counts only when the result is true.
bool TwoDigits(std::string_view s, std::size_t at, int max, int& out) {
  char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return out <= max;
}

// Fills the buffer from the right, padding with zeros: 7 at width 3 gives "007". The value must
// not be negative, the width may not exceed the buffer's 8, and higher digits that do not fit are
// dropped.
void AppendDigits(std::string& out, int value, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// "yyyy-mm-ddThh:mm:ss" of a local calendar time.
void AppendDateTime(std::string& out, const std::tm& tm) {
  AppendDigits(out, tm.tm_year + 1900, 4);
  out += '-';
  AppendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  AppendDigits(out, tm.tm_mday, 2);
  out += 'T';
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
}

// "+hh:mm" of a UTC offset in seconds.
void AppendOffset(std::string& out, long offset) {
  out += offset < 0 ? '-' : '+';
  // With the sign already written, the division works on a positive number: -12600 gives "-", then
  // 3 hours and 210 % 60 = 30 minutes, so "-03:30".
  if (offset < 0) offset = -offset;
  AppendDigits(out, static_cast<int>(offset / 3600), 2);
  out += ':';
  AppendDigits(out, static_cast<int>((offset / 60) % 60), 2);
}

int Millis(TimePoint t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int r = static_cast<int>(ms % 1000);
  // The remainder is negative before 1970: -1 ms becomes 999, which matches FloorSeconds placing
  // that time in second -1.
  return r < 0 ? r + 1000 : r;
}

}  // namespace

common::Result<Schedule> ParseRotateTime(std::string_view rotateTime, TimePoint now) {
  Schedule s;
  s.rotateInterval = kDay;
  int hour = 0, minute = 0, second = 0;
  std::tm today = LocalTm(now);
  if (rotateTime.empty() || rotateTime == "day") {
    // every 24 hours from 00:00:00
  } else if (rotateTime == "hour") {
    s.rotateInterval = kHour;
    // At 23:xx this is hour 24, which FromLocal turns into the next day's midnight.
    hour = today.tm_hour + 1;
  } else if (rotateTime == "immediate") {
    // A zero interval is the mark NeedsRotation looks for; nextRotate then plays no part.
    s.rotateInterval = seconds{0};
  } else {
    // The length is tested first because the index and TwoDigits calls after it read up to
    // position 7.
    if (rotateTime.size() != 8 || rotateTime[2] != ':' || rotateTime[5] != ':' ||
        !TwoDigits(rotateTime, 0, 23, hour) || !TwoDigits(rotateTime, 3, 59, minute) ||
        !TwoDigits(rotateTime, 6, 59, second)) {
      return common::Error("invalid rotation time");
    }
  }
  std::tm at = today;
  at.tm_hour = hour;
  at.tm_min = minute;
  at.tm_sec = second;
  s.nextRotate = FromLocal(at);
  // A slot that has passed, or is exactly now, moves on by one interval. At 13:45, "03:00:00"
  // gives 03:00 today, which is past, so the first rotation is 24 hours later; at 01:00 it stays
  // today.
  if (s.nextRotate <= system_clock::from_time_t(static_cast<std::time_t>(FloorSeconds(now)))) {
    s.nextRotate += s.rotateInterval;
  }
  return s;
}

common::Result<int> ParseRetention(std::string_view retention) {
  if (retention.empty()) return 14;
  std::string_view digits = retention;
  // from_chars accepts a minus sign but no plus, so one leading plus is removed here; a second one
  // is refused below.
  if (digits.front() == '+') digits.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow from_chars still moves end past the digits, so an overlong number passes this test
  // and gets the range error below, while one with trailing letters is reported as not an integer.
  if (digits.empty() || digits.front() == '+' || ec == std::errc::invalid_argument ||
      end != digits.data() + digits.size()) {
    return common::Error("FileRetentionPeriod [" + std::string(retention) +
                         "] is not a decimal integer");
  }
  if (ec == std::errc::result_out_of_range || value < -2147483648LL || value > 2147483647LL) {
    return common::Error("FileRetentionPeriod [" + std::string(retention) + "] is out of range");
  }
  // 999 is the largest value accepted. Negative values pass and move the deletion limit in Rotate
  // forward.
  if (value >= 1000) return common::Error("FileRetentionPeriod is less than 999");
  return static_cast<int>(value);
}

std::string FormatTimeStamp(TimePoint t) {
  platform::LocalCalendar local = LocalCalendar(t);
  std::string out;
  // 19 characters of date and time, the point, 3 of milliseconds and 6 of offset make 29.
  out.reserve(29);
  AppendDateTime(out, local.tm);
  out += '.';
  AppendDigits(out, Millis(t), 3);
  AppendOffset(out, local.utcOffset);
  return out;
}

std::string RotatedName(std::string_view file, TimePoint now) {
  // Steps back a calendar day, not 24 hours, so a rotation at midnight on 2024-05-01 gives the
  // suffix 20240430 even across a clock change.
  std::tm tm = LocalTm(AddDays(now, -1));
  std::string out(file);
  out += '.';
  AppendDigits(out, tm.tm_year + 1900, 4);
  AppendDigits(out, tm.tm_mon + 1, 2);
  AppendDigits(out, tm.tm_mday, 2);
  return out;
}

// Accepts only eight digits after the last point that form a real date, so 20240230 is refused.
// out is midnight UTC of that date and is left untouched on failure.
bool DateSuffix(std::string_view name, TimePoint& out) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view s = name.substr(dot + 1);
  if (s.size() != 8) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  int month = (s[4] - '0') * 10 + (s[5] - '0');
  int day = (s[6] - '0') * 10 + (s[7] - '0');
  if (month < 1 || month > 12 || day < 1) return false;
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                  std::chrono::day{unsigned(day)}};
  if (!ymd.ok()) return false;
  long long days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Four-digit years reach beyond what a TimePoint holds: 99991231 becomes the latest time and
  // 00010101 the earliest, so both still compare correctly with the limit.
  if (days >= kTimePointDays)
    out = TimePoint::max();
  else if (days <= -kTimePointDays)
    out = TimePoint::min();
  else
    out = std::chrono::sys_days{ymd};
  return true;
}

// path_ is built from the members because the parameters have been moved from by then; dir_ and
// file_ must therefore be declared before path_. A null clock means the system clock.
writer::writer(std::string dir, std::string file, std::string mode, Schedule schedule,
               int fileRetentionPeriod, std::shared_ptr<const Clock> clock)
    : dir_(std::move(dir)),
      file_(std::move(file)),
      mode_(std::move(mode)),
      rotateInterval_(schedule.rotateInterval),
      nextRotate_(schedule.nextRotate),
      fileRetentionPeriod_(fileRetentionPeriod),
      clock_(std::move(clock)),
      path_(dir_ + "/" + file_) {}

writer::~writer() {
  CloseLocked();
}

TimePoint writer::NextRotate() const {
  std::lock_guard l(mu_);
  return nextRotate_;
}

common::Status writer::OpenLocked() {
  int fd = platform::OpenAppend(path_);
  if (fd < 0) return SystemError("open", path_, errno);
  stream_ = fd;
  return common::Ok();
}

// Setting stream_ to -1 makes a second call harmless and tells Write to open the file again.
void writer::CloseLocked() {
  if (stream_ >= 0) platform::CloseFile(stream_);
  stream_ = -1;
}

bool writer::NeedsRotation(TimePoint now) const {
  return rotateInterval_.count() == 0 || now >= nextRotate_;
}

namespace {

// Appends the whole content of `from` to `to` (creating it when missing).
common::Status AppendFile(const std::string& from, const std::string& to) {
  int in = platform::OpenRead(from);
  if (in < 0) return SystemError("open", from, errno);
  int out = platform::OpenAppend(to);
  if (out < 0) {
    int err = errno;
    platform::CloseFile(in);
    return SystemError("open", to, err);
  }
  common::Status status = common::Ok();
  char buf[64 * 1024];
  for (;;) {
    std::ptrdiff_t n = platform::ReadSome(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = SystemError("read", from, errno);
      break;
    }
    if (n == 0) break;
    std::ptrdiff_t done = 0;
    // A write may take only part of the block, so the rest is offered again from where it stopped.
    while (done < n) {
      std::ptrdiff_t w = platform::WriteSome(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        status = SystemError("write", to, errno);
        break;
      }
      done += w;
    }
    if (!status) break;
  }
  platform::CloseFile(in);
  // A close can report a write error that was held back. It must count as a failure, since
  // MoveToDated removes the live file once this succeeds; an earlier error is kept in preference.
  if (platform::CloseFile(out) != 0 && status) status = SystemError("close", to, errno);
  return status;
}

// Moves the live file to its dated name. When the dated file exists (a
// second rotation on the same day), the live file's content is appended to
// it and the live file removed, so nothing is overwritten.
common::Status MoveToDated(const std::string& live, const std::string& dated) {
  if (platform::RenameNoReplace(live, dated) == 0) return common::Ok();
  int err = errno;
  if (err != EEXIST) return SystemError("rename", live, err);
  // The live file is removed only after the copy has fully succeeded, so a failed copy leaves its
  // records in place.
  if (auto s = AppendFile(live, dated); !s) return s;
  if (platform::RemoveFile(live) != 0) return SystemError("remove", live, errno);
  return common::Ok();
}

}  // namespace

common::Status writer::Rotate(TimePoint now) {
  namespace fs = std::filesystem;
  // 1-2. The directory's entries whose name contains the file's name, by name.
  std::vector<std::string> names;
  {
    // The listing is taken before the move, so it holds the live file, and holds the new dated
    // name only if that file existed already.
    std::error_code ec;
    fs::directory_iterator it(platform::PathOf(dir_), ec), end;
    if (ec) return common::Error("open " + dir_ + ": " + ec.message(), ec);
    for (; it != end; it.increment(ec)) {
      std::string name = platform::Utf8Of(it->path().filename());
      if (name.find(file_) != std::string::npos) names.push_back(std::move(name));
    }
    // A failing increment also ends the loop, so the error has to be told apart from a normal end
    // here.
    if (ec) return common::Error("readdir " + dir_ + ": " + ec.message(), ec);
  }
  std::sort(names.begin(), names.end());

  // 3. The live file goes to its dated name.
  std::string dated = RotatedName(file_, now);
  if (auto s = MoveToDated(path_, dir_ + "/" + dated); !s) return s;

  // 4-5. Dated files before the limit go, oldest first; the first entry
  // (the live file) and names without a date suffix are passed over.
  TimePoint limit = AddDays(now, -(fileRetentionPeriod_ + 1));
  for (std::size_t i = 1; i < names.size(); ++i) {
    TimePoint date;
    if (!DateSuffix(names[i], date)) continue;
    // Sorting puts the dates of names with the same prefix in ascending order, so the first one
    // inside the period ends the search. In UTC with 14 days, at noon on 20 May the limit is noon
    // on 5 May: 20240505 goes and 20240506 stops the loop.
    if (date >= limit) break;
    if (names[i] == dated) continue;  // it holds what this rotation just moved
    std::string victim = dir_ + "/" + names[i];
    if (platform::RemoveFile(victim) != 0) return SystemError("remove", victim, errno);
  }
  return common::Ok();
}

common::Status writer::Write(std::string_view record) {
  std::lock_guard l(mu_);
  // Opening comes before the rotation check so that Rotate finds a live file to rename, even for
  // the first record.
  if (stream_ < 0) {
    if (auto s = OpenLocked(); !s) return s;
  }
  TimePoint now = clock_ ? clock_->Now() : system_clock::now();
  if (NeedsRotation(now)) {
    // Advanced before Rotate can fail, so a failed scheduled rotation is not tried again for that
    // slot. That record is returned as an error, and the next one reopens the live file.
    if (rotateInterval_.count() != 0) nextRotate_ += rotateInterval_;
    // Without this, the open descriptor would follow the renamed file and new records would land
    // in the dated one.
    CloseLocked();
    if (auto s = Rotate(now); !s) return s;
    if (auto s = OpenLocked(); !s) return s;
  }

  // "[" stamp "] " record CR LF, the record's final line feed replaced.
  long long second = FloorSeconds(now);
  // Records within the same second share the date, time and offset text, so only the milliseconds
  // are formatted anew. The separate flag is needed because no value of cachedSecond_ can stand
  // for "empty".
  if (!cacheValid_ || second != cachedSecond_) {
    platform::LocalCalendar local = LocalCalendar(now);
    cachedHead_.clear();
    cachedHead_ += '[';
    AppendDateTime(cachedHead_, local.tm);
    cachedHead_ += '.';
    cachedTail_.clear();
    AppendOffset(cachedTail_, local.utcOffset);
    cachedTail_ += "] ";
    cachedSecond_ = second;
    cacheValid_ = true;
  }
  if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
  buffer_.clear();
  buffer_.reserve(cachedHead_.size() + 3 + cachedTail_.size() + record.size() + 2);
  buffer_ += cachedHead_;
  AppendDigits(buffer_, Millis(now), 3);
  buffer_ += cachedTail_;
  buffer_ += record;
  buffer_ += "\r\n";

  std::size_t done = 0;
  while (done < buffer_.size()) {
    std::ptrdiff_t n = platform::WriteSome(stream_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      CloseLocked();  // the next record opens the file again
      return SystemError("write", path_, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // clear() keeps the capacity, so swapping with an empty string is what gives the memory back
  // after an unusually long record.
  if (buffer_.capacity() > 64 * 1024) std::string().swap(buffer_);
  return common::Ok();
}

}  // namespace logger
