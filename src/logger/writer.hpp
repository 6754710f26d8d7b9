// The rotating file writer behind each named logger.
//
// A writer appends records to dir/file, each as "[" time stamp "] " message
// CR LF. It opens the file at its first record and keeps it open. Before a
// record it checks whether a rotation is due; if so it closes the file,
// renames it to file.<yyyymmdd of the local day before>, deletes dated
// files older than the retention period and reopens the file. One mutex per
// writer serialises records, the rotation check, the rotation and the
// reopening.
//
// Several rotations on one day (schedules "hour" and "immediate", or
// catch-up rotations after a quiet spell) target the same dated name: the
// live file's content is then appended to the existing dated file and the
// live file removed, so the dated file holds the whole day in order.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "logger/logger.hpp"

namespace logger {

using TimePoint = std::chrono::system_clock::time_point;

// A rotation schedule: the interval between rotations (0: before every
// record) and the local time of the first rotation.
struct Schedule {
  std::chrono::seconds rotateInterval{0};
  TimePoint nextRotate{};
};

// Reads a LogRotateTime value at the time `now`: "" or "day" (every 24
// hours from 00:00:00), "hour" (every hour from the next full hour),
// "immediate" (before every record) or a time of day "hh:mm:ss" (every 24
// hours from that time). The first rotation is today at that time of day,
// or one interval later when that moment is not after `now` to the second.
// Anything else fails with "invalid rotation time".
common::Result<Schedule> ParseRotateTime(std::string_view rotateTime, TimePoint now);

// Reads a FileRetentionPeriod value: 14 when empty; otherwise a decimal
// integer (optional sign) below 1000, else "FileRetentionPeriod is less than
// 999". Negative values are accepted.
common::Result<int> ParseRetention(std::string_view retention);

// The local time stamp "2024-05-01T13:45:07.123+09:00".
std::string FormatTimeStamp(TimePoint t);

// file + "." + the local date of the day before `now` as yyyymmdd.
std::string RotatedName(std::string_view file, TimePoint now);

// Reads the text after the last "." of a name as an eight-digit date
// yyyymmdd, taken as midnight UTC. False when it is not such a date.
bool DateSuffix(std::string_view name, TimePoint& out);

class writer {
 public:
  writer(std::string dir, std::string file, std::string mode, Schedule schedule,
         int fileRetentionPeriod, std::shared_ptr<const Clock> clock);
  ~writer();
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Writes one record. The record's final line feed becomes CR LF (a record
  // without one gets CR LF appended). A failure to open, rotate or write is
  // returned and the record is lost; the next record opens the file again.
  common::Status Write(std::string_view record);

  const std::string& Dir() const { return dir_; }
  const std::string& File() const { return file_; }
  TimePoint NextRotate() const;
  int FileRetentionPeriod() const { return fileRetentionPeriod_; }

 private:
  common::Status OpenLocked();
  void CloseLocked();
  bool NeedsRotation(TimePoint now) const;
  common::Status Rotate(TimePoint now);

  mutable std::mutex mu_;
  int stream_ = -1;  // the open file, -1 when none
  const std::string dir_;
  const std::string file_;
  const std::string mode_;
  const std::chrono::seconds rotateInterval_;
  TimePoint nextRotate_;
  const int fileRetentionPeriod_;
  const std::shared_ptr<const Clock> clock_;
  const std::string path_;

  // Time stamp cache: the second it was formatted for, "[yyyy-mm-ddThh:mm:ss."
  // and "+hh:mm] ".
  long long cachedSecond_ = 0;
  bool cacheValid_ = false;
  std::string cachedHead_;
  std::string cachedTail_;
  std::string buffer_;  // the record being written
};

// The writer of a named logger, or nullptr.
std::shared_ptr<writer> FindWriter(std::string_view name);

}  // namespace logger
