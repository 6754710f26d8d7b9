/*
 * Checks that reading a whole file returns its exact bytes, and that a failure reports the step,
 * the path and the system's reason. Each test works in its own temporary directory.
 */
#include "common/file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "temp_dir.hpp"

namespace {

TEST(ReadWholeFile, ReadsEveryByteOfAFileLargerThanOneRead) {
  support::TempDir dir;
  std::string bytes(200000, 'x');
  // A NUL first, a line end inside and 0xFF last would expose reading that stops early or alters
  // bytes.
  bytes[0] = '\0';
  bytes[99999] = '\n';
  bytes.back() = '\xff';
  // The temporary stream is destroyed with this statement, which flushes the file before it is
  // read.
  std::ofstream(dir / "big", std::ios::binary) << bytes;
  auto text = common::ReadWholeFile(dir / "big");
  ASSERT_TRUE(text.ok()) << text.error().text;
  EXPECT_EQ(*text, bytes);

  std::ofstream(dir / "empty").close();
  auto empty = common::ReadWholeFile(dir / "empty");
  ASSERT_TRUE(empty.ok()) << empty.error().text;
  EXPECT_EQ(*empty, "");
}

TEST(ReadWholeFile, FailuresNameTheStepThePathAndTheReason) {
  support::TempDir dir;
  struct Case {
    std::string path;
    std::string text;
    int code;
  } cases[] = {
      {dir / "missing", "open " + (dir / "missing") + ": No such file or directory", ENOENT},
      {dir.Path(), "read " + dir.Path() + ": Is a directory", EISDIR},
  };
  for (const Case& c : cases) {
    auto text = common::ReadWholeFile(c.path);
    ASSERT_FALSE(text.ok()) << c.path;
    EXPECT_EQ(text.error().text, c.text);
    EXPECT_EQ(text.error().code, std::error_code(c.code, std::generic_category()));
  }
}

}  // namespace
