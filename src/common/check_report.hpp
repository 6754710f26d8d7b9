// The report of a check command (`tidewire check`, `tidepush check`): one
// line per finding,
//
//   ok   <what>: <detail>
//   warn <what>: <detail>
//   FAIL <what>: <detail>
//
// and a last line that counts them. A warning never fails the check; any
// FAIL makes the command end with status 1. Nothing that goes into a report
// may hold a secret: the checks name secret settings, never their values.
// (`tidewire check` lives in src/check; `tidepush check` in src/tidepush.)
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace common::check {

enum class Level { kOk, kWarn, kFail };

struct Finding {
  Level level = Level::kOk;
  std::string what;
  std::string detail;
};

class Report {
 public:
  void Ok(std::string what, std::string detail);
  void Warn(std::string what, std::string detail);
  void Fail(std::string what, std::string detail);
  void Add(Finding finding);

  const std::vector<Finding>& Findings() const { return findings_; }
  bool Failed() const;
  int Count(Level level) const;

  // Every finding, one line each, then the count:
  // "ok   check: 12 passed, 1 warning" or "FAIL check: 2 failed, 10 passed".
  void Print(std::ostream& out, const std::string& name = "check") const;
  // 0 when nothing failed, else 1.
  int Status() const { return Failed() ? 1 : 0; }

 private:
  std::vector<Finding> findings_;
};

// One finding as its line, without the line feed.
std::string Line(const Finding& finding);

}  // namespace common::check
