/*
 * Writes a shell script that plays systemctl and exchanges plain files with it in one temporary
 * directory. The script appends to `calls` and reads `states` and `fail-<verb>`; the methods here
 * work on the other end of those files, so changes apply from the script's next run.
 */
#include "systemctl_standin.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace support {
namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A missing file reads as "", so Calls gives an empty list before the first call.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The directory is fixed in the script; nothing is taken from the
// environment, so a stray variable can't redirect the records.
constexpr const char* kScript = R"SH(#!/bin/sh
d='@DIR@'
rec=''
for a in "$@"; do rec="$rec[$a]"; done
printf '%s\n' "$rec" >> "$d/calls"
if [ -f "$d/fail-$1" ]; then cat "$d/fail-$1" >&2; exit 1; fi
if [ "$1" = is-active ]; then
  state=inactive
  if [ -s "$d/states" ]; then
    state=$(head -n 1 "$d/states")
    if [ "$(wc -l < "$d/states")" -gt 1 ]; then sed -i 1d "$d/states"; fi
  fi
  echo "$state"
  [ "$state" = active ] && exit 0
  exit 3
fi
exit 0
)SH";

}  // namespace

SystemctlStandIn::SystemctlStandIn() {
  std::filesystem::create_directory(UnitDir());
  std::string script = kScript;
  // 5 is the length of "@DIR@". The path lands inside single quotes, so it must not contain one
  // itself.
  script.replace(script.find("@DIR@"), 5, dir_.Path());
  WriteFile(ScriptPath(), script);
  ::chmod(ScriptPath().c_str(), 0755);
}

std::vector<std::string> SystemctlStandIn::Calls() const {
  std::vector<std::string> calls;
  std::istringstream in(ReadFile(dir_ / "calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

void SystemctlStandIn::SetStates(const std::vector<std::string>& states) {
  std::string text;
  // Each state needs its newline, since the script counts lines: {"activating", "active"} answers
  // "activating" once, then "active" from there on.
  for (const auto& s : states) text += s + "\n";
  WriteFile(dir_ / "states", text);
}

// The script looks for this file before it handles is-active, so failing that verb also leaves the
// list of states untouched.
void SystemctlStandIn::Fail(const std::string& verb, const std::string& text) {
  WriteFile(dir_ / "fail-" + verb, text);
}

std::string SystemctlStandIn::UnitFile(const std::string& name) const {
  return ReadFile(UnitDir() + "/" + name);
}

}  // namespace support
