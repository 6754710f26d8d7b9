// The Windows command line the service layer builds for CreateProcessW. The
// Wine test (tests/windows) starts real programs with it; here its rules
// are pinned case by case, on every platform.
#include "service/command_line.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CommandLineTest, QuotesWhatTheCRuntimeWouldOtherwiseSplitOrUnescape) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{R"(C:\app\clean.exe)"}, R"(C:\app\clean.exe)"},
      {{R"(C:\Program Files\app\clean.exe)", "-f"}, R"("C:\Program Files\app\clean.exe" -f)"},
      // A program name is never unescaped: its backslashes stay single.
      {{R"(C:\my dir\)", "x"}, R"("C:\my dir\" x)"},
      {{""}, R"("")"},
      {{"p", "", "b"}, R"(p "" b)"},
      {{"p", "a b", "a\tb"}, "p \"a b\" \"a\tb\""},
      {{"p", "a\nb", "a\vb"}, "p \"a\nb\" \"a\vb\""},
      {{"p", R"(a"b)"}, R"(p "a\"b")"},
      {{"p", R"("")"}, R"(p "\"\"")"},
      // Backslashes count only before a quote, the closing one included.
      {{"p", R"(C:\dir\file)"}, R"(p C:\dir\file)"},
      {{"p", R"(C:\dir\)"}, R"(p C:\dir\)"},
      {{"p", R"(C:\my dir\)"}, R"(p "C:\my dir\\")"},
      {{"p", R"(a\"b)"}, R"(p "a\\\"b")"},
      {{"p", R"(a\\"b c\\)"}, R"(p "a\\\\\"b c\\\\")"},
      {{"p", R"(\\server\share\a b)"}, R"(p "\\server\share\a b")"},
      {{"p", "\xc3\xa9t\xc3\xa9"}, "p \xc3\xa9t\xc3\xa9"},
      {{R"(C:\app\clean.exe)", "-h", R"(C:\app)", "-cmd", "clean_failed_token", "-f",
        R"(C:\data dir\failed tokens.txt)"},
       R"(C:\app\clean.exe -h C:\app -cmd clean_failed_token -f "C:\data dir\failed tokens.txt")"},
  };
  for (const auto& c : cases) EXPECT_EQ(service::CommandLine(c.args), c.line) << c.line;
}

}  // namespace
