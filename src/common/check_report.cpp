/*
 * Collects findings and prints them as a report. Ok, Warn and Fail all go through Add, which keeps
 * each finding to one line; Count, Failed and Print then scan the stored list, so there are no
 * counters to keep in step.
 */
#include "common/check_report.hpp"

#include <algorithm>

namespace common::check {

void Report::Ok(std::string what, std::string detail) {
  Add({Level::kOk, std::move(what), std::move(detail)});
}
void Report::Warn(std::string what, std::string detail) {
  Add({Level::kWarn, std::move(what), std::move(detail)});
}
void Report::Fail(std::string what, std::string detail) {
  Add({Level::kFail, std::move(what), std::move(detail)});
}
void Report::Add(Finding finding) {
  // A finding is one line: a line break inside a detail (an error text
  // of a library) would break the form.
  for (std::string* text : {&finding.what, &finding.detail})
    std::replace_if(
        text->begin(), text->end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  findings_.push_back(std::move(finding));
}

bool Report::Failed() const {
  return Count(Level::kFail) > 0;
}

int Report::Count(Level level) const {
  return static_cast<int>(std::count_if(findings_.begin(), findings_.end(),
                                        [&](const Finding& f) { return f.level == level; }));
}

std::string Line(const Finding& f) {
  // The words are padded to four characters so that the text after them lines up.
  const char* word = f.level == Level::kOk ? "ok  " : f.level == Level::kWarn ? "warn" : "FAIL";
  return std::string(word) + " " + f.what + ": " + f.detail;
}

void Report::Print(std::ostream& out, const std::string& name) const {
  for (const Finding& f : findings_) out << Line(f) << '\n';
  int failed = Count(Level::kFail), warned = Count(Level::kWarn), passed = Count(Level::kOk);
  auto plural = [](int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  // The last line reuses the form of a finding but isn't stored, so printing again gives the same
  // counts. Its level is never kWarn: 3 passed and 1 warning print as "ok   check: 3 passed, 1
  // warning".
  Finding summary;
  summary.what = name;
  summary.level = failed > 0 ? Level::kFail : Level::kOk;
  if (failed > 0) summary.detail = plural(failed, "failed", "failed") + ", ";
  summary.detail += plural(passed, "passed", "passed");
  if (warned > 0) summary.detail += ", " + plural(warned, "warning", "warnings");
  out << Line(summary) << '\n' << std::flush;
}

}  // namespace common::check
