// Start-up used only while the execution module is missing from the tree.
#include <iostream>

#include "execution/execution.hpp"

namespace execution {

InitResult Init(const std::vector<std::string>& args, const InitEnv& env) {
  InitResult r;
  for (const auto& a : args) {
    if (a == "-v") {
      (env.out ? *env.out : std::cout) << kVersionText << "\n";
      r.version = true;
      return r;
    }
    if (a.empty() || a[0] != '-') break;
  }
  r.ok = true;
  return r;
}

}  // namespace execution
