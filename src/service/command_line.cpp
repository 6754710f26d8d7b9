/*
 * Joins the arguments into one line, each after the first preceded by a space. The program name
 * has its own function because backslash escapes don't apply to it. An empty vector gives an empty
 * line.
 */
#include "service/command_line.hpp"

#include <string_view>

namespace service {
namespace {

void AppendProgramName(std::string& line, std::string_view name) {
  if (!name.empty() && name.find_first_of(" \t") == std::string_view::npos) {
    line += name;
    return;
  }
  line += '"';
  line += name;
  line += '"';
}

void AppendArgument(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  // Backslashes are held back until the next character shows whether they need doubling: one
  // before a double quote comes out as 2 * 1 + 1 = 3, one before a letter stays one.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The backslashes doubled, then one more to escape the quote.
      line.append(2 * backslashes + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // Before the closing quote the backslashes are doubled too.
  line.append(2 * backslashes, '\\');
  line += '"';
}

}  // namespace

std::string CommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i == 0) {
      AppendProgramName(line, args[0]);
    } else {
      line += ' ';
      AppendArgument(line, args[i]);
    }
  }
  return line;
}

}  // namespace service
