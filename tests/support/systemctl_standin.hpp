// A stand-in for systemctl: a script in a temporary directory that records
// every call's arguments and answers `is-active` from a list of states, with
// a temporary unit directory beside it. Nothing reaches the machine's own
// service manager.
#pragma once

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace support {

class SystemctlStandIn {
 public:
  SystemctlStandIn();
  SystemctlStandIn(const SystemctlStandIn&) = delete;
  SystemctlStandIn& operator=(const SystemctlStandIn&) = delete;

  // The script's absolute path (use it as TIDEWIRE_SYSTEMCTL).
  std::string ScriptPath() const { return dir_ / "systemctl"; }
  // An empty unit directory (use it as TIDEWIRE_UNIT_DIR).
  std::string UnitDir() const { return dir_ / "units"; }
  // The temporary directory holding both; removed with the stand-in.
  const std::string& Dir() const { return dir_.Path(); }

  // Every call so far, one entry per call: its arguments, each one in
  // square brackets ("[enable][vcorws.service]").
  std::vector<std::string> Calls() const;

  // The answers of `is-active`, one per call; the last one repeats.
  // Without any: "inactive".
  void SetStates(const std::vector<std::string>& states);

  // Makes every call whose first argument is `verb` write `text` to
  // standard error and end with status 1.
  void Fail(const std::string& verb, const std::string& text);

  // The text of a file in the unit directory ("" when missing).
  std::string UnitFile(const std::string& name) const;

 private:
  TempDir dir_{"systemctl-standin"};
};

}  // namespace support
