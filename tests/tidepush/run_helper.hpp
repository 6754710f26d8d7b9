// Runs the real tidepush binary in a scratch directory and reads its files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace tidepush_test {

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Starts program with args and exactly the environment env (plus PATH and
// the sanitizers' options), waits up to two minutes.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env);

std::string ReadFile(const std::string& path);  // "" when missing
void WriteFile(const std::string& path, const std::string& text, int mode = 0644);
bool Exists(const std::string& path);
std::vector<std::string> Lines(const std::string& text);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
struct ScratchDir : support::TempDir {
  ScratchDir() : TempDir("tidepush-test") {}
};

}  // namespace tidepush_test
