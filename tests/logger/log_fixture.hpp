// Shared set-up of the logger tests: a temporary log directory, a clock the
// test moves, and a fixed time zone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "environment.hpp"
#include "logger/logger.hpp"
#include "temp_dir.hpp"

namespace logtest {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

class FakeClock : public logger::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return TimePoint(std::chrono::nanoseconds(ns_.load()));
  }
  void Set(TimePoint t) { ns_ = std::chrono::nanoseconds(t.time_since_epoch()).count(); }

 private:
  std::atomic<long long> ns_{0};
};

// Sets TZ for the test's life and restores it after.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = ::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    Use(tz);
  }
  ~ZoneGuard() {
    if (had_) {
      support::SetEnv("TZ", old_.c_str());
    } else {
      support::UnsetEnv("TZ");
    }
    support::ReadTimeZone();
  }
  static void Use(const char* tz) {
    support::SetEnv("TZ", tz);
    support::ReadTimeZone();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The moment of a local calendar time in the current zone.
inline TimePoint Local(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm)) + std::chrono::milliseconds(ms);
}

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Touch(const fs::path& p, const std::string& text = "old\r\n") {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh log directory, the fake clock installed, no loggers, TZ=JST-9
// (nine hours ahead of UTC, no daylight saving).
class LogTest : public ::testing::Test {
 protected:
  LogTest() : zone_("JST-9") {}

  void SetUp() override {
    clock_ = std::make_shared<FakeClock>();
    clock_->Set(Local(2024, 5, 1, 13, 45, 7, 123));
    logger::ResetForTest();
    logger::SetClock(clock_);
  }
  void TearDown() override {
    logger::ResetForTest();
    logger::SetClock(nullptr);
  }

  std::string dir() const { return dir_.string(); }
  fs::path path(const std::string& name) const { return dir_ / name; }

  ZoneGuard zone_;
  support::TempDir tmp_{"tidewire-log"};
  fs::path dir_ = tmp_.Path();
  std::shared_ptr<FakeClock> clock_;
};

}  // namespace logtest
