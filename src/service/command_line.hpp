// The Windows command line of an argument vector. Plain text work, built on
// every platform so that its rules are tested everywhere.
#pragma once

#include <string>
#include <vector>

namespace service {

// The command line that the started program's C runtime (and
// CommandLineToArgvW) splits into `args` again.
//
// args[0], the program name, is read up to the next double quote when it
// starts with one and up to the first space or tab otherwise, and never
// unescaped: it is put in double quotes when it is empty or holds a space
// or tab. (It can't hold a double quote: no Windows file name does.)
//
// Every other argument is written as it is unless it is empty or holds a
// space, tab, line feed, vertical tab or double quote. Otherwise it is put
// in double quotes, each double quote in it escaped with a backslash, and
// the backslashes right before a double quote or the closing quote doubled
// (backslashes anywhere else stand for themselves).
std::string CommandLine(const std::vector<std::string>& args);

}  // namespace service
