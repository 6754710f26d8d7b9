/*
 * Prints a caught fault and up to 64 stack frames to standard error.
 */
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "integratedServer/fault.hpp"

namespace integratedServer {

void ReportFault(std::string_view where, std::string_view what) {
  std::string text = fmt::format("panic recovered: {}: {}\n", where, what);
  std::fwrite(text.data(), 1, text.size(), stderr);
  // backtrace_symbols_fd bypasses stdio's buffer, so flushing first keeps the text ahead of the
  // frames.
  std::fflush(stderr);
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace integratedServer
