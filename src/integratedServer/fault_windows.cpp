// Faults on Windows: what was caught, then the return addresses of the
// call stack (the executable carries no symbol table to name them).
#include <fmt/format.h>
#include <windows.h>

#include <cstdio>

#include "integratedServer/fault.hpp"

namespace integratedServer {

void ReportFault(std::string_view where, std::string_view what) {
  std::string text = fmt::format("panic recovered: {}: {}\n", where, what);
  void* frames[64];
  USHORT n = ::RtlCaptureStackBackTrace(0, 64, frames, nullptr);
  for (USHORT i = 0; i < n; ++i) text += fmt::format("  {}\n", frames[i]);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace integratedServer
