#include "run_helper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "child_process.hpp"

namespace tidepush_test {

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
  ScratchDir io;
  std::string outPath = io / "stdout", errPath = io / "stderr";
  std::map<std::string, std::string> fullEnv = env;
  fullEnv.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) fullEnv.emplace(name, v);
  }
  // The Windows build's tidepush.exe runs under Wine, in the prefix that
  // scripts/wine_test.sh made.
  std::string runner = program;
  std::vector<std::string> runArgs = args;
  if (program.ends_with(".exe")) {
    runner = "/usr/bin/wine";
    runArgs.insert(runArgs.begin(), program);
    for (const char* name : {"WINEPREFIX", "HOME"}) {
      if (const char* v = std::getenv(name)) fullEnv.emplace(name, v);
    }
    fullEnv.emplace("WINEDEBUG", "-all");
    fullEnv.emplace("WINEDLLOVERRIDES", "mscoree,mshtml=");
  }
  std::vector<std::string> envText;
  for (const auto& [k, v] : fullEnv) envText.push_back(k + "=" + v);

  support::ChildProcess child(runner, runArgs, envText, outPath, errPath);
  support::ChildProcess::Exit exit = child.Wait(std::chrono::minutes(2));
  RunResult result;
  if (exit.timedOut) {
    result.err = "timed out\n";
    return result;
  }
  result.exitCode = exit.status;
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace tidepush_test
