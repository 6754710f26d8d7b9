// Placeholder: records go to standard error until the rotating writer lands.
#include "logger/logger.hpp"

#include <iostream>
#include <mutex>
#include <set>

namespace logger {
namespace {
std::mutex mu;
std::set<std::string, std::less<>> names;
}  // namespace

void SetClock(std::shared_ptr<const Clock>) {}

common::Status CreateLogger(std::string_view name, const std::string& dir, const std::string& file,
                            std::string_view, std::string_view) {
  if (name.empty() || dir.empty() || file.empty()) return common::Error("invalid arguments");
  std::lock_guard l(mu);
  names.emplace(name);
  return common::Ok();
}

void ResetForTest() {
  std::lock_guard l(mu);
  names.clear();
}

bool Exists(std::string_view name) {
  std::lock_guard l(mu);
  return names.find(name) != names.end();
}

void Write(std::string_view name, std::string_view record) {
  if (!Exists(name)) return;
  std::lock_guard l(mu);
  std::cerr << name << ": " << record << "\n";
}

void WriteToFile(std::string_view name, std::string_view record) { Write(name, record); }

}  // namespace logger
