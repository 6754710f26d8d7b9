/*
 * Checks how configuration text becomes settings and how settings go back to a file or a log.
 * Parse turns text into key and value pairs, Load reads a file into a Config object, and Write
 * changes a single key on disk without needing an object. DeriveValues fills in a setting that
 * depends on another, so it has to run after the values it reads are in place. File tests compare
 * exact bytes, line ends included, through a temporary file that removes itself.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // The process id keeps parallel test runs apart and the counter keeps files within one run
    // apart.
    path_ = fs::temp_directory_path() /
            ("tidewire-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test opens it.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { fs::remove(path_); }
  std::string Path() const { return path_.string(); }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path path_;
  static inline int counter_ = 0;
};

TEST(ConfigParse, FileFormat) {
  // A value ends at the first white space, hence "C:\\Program", and a # glued to it belongs to it.
  // Dropped are commented and indented lines, keys or values with a space next to the "=", empty
  // values and the one-letter key "a", while "ab" stays. Of two equal keys the last wins. Repeated
  // separators after the key are skipped, but a later one stays in the value, as in "a=b".
  auto pairs = config::Config::Parse(
      "nodePort=8080\n"
      "nodePort=8081\n"
      "#LogDir=commented\n"
      " LogRotateTime=indented\n"
      "spaceBefore =1\n"
      "spaceAfter= 1\n"
      "twoEq==2\n"
      "a=1\n"
      "ab=1\n"
      "path=C:\\Program Files\\x\n"
      "trail=v #comment\n"
      "glued=v#comment\n"
      "empty=\n"
      "crlf=v\r\n"
      "inner=a=b\n",
      "=");
  std::map<std::string, std::string, std::less<>> expected = {
      {"nodePort", "8081"}, {"twoEq", "2"},         {"ab", "1"},   {"path", "C:\\Program"},
      {"trail", "v"},       {"glued", "v#comment"}, {"crlf", "v"}, {"inner", "a=b"},
  };
  EXPECT_EQ(pairs, expected);
}

// A failed load keeps what was set before. Get answers "" for an absent key, so only Has can tell
// absent from empty.
TEST(ConfigLoad, MissingFileLeavesStoreAndReportsNotFound) {
  config::Config c;
  c.Set("k", "v");
  auto st = c.Load("/nonexistent/rserver.conf", "=");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(c.Get("k"), "v");
  EXPECT_EQ(c.Get("absent"), "");
  EXPECT_FALSE(c.Has("absent"));
}

TEST(ConfigLoad, DirectoryIsAReadFailure) {
  config::Config c;
  auto st = c.Load(fs::temp_directory_path().string(), "=");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, std::errc::is_a_directory);
}

TEST(ConfigWrite, ReplacesValueKeepsComment) {
  TempFile f("a=1\nrserverURL=http://host:3001 # set by the installer\r\nz=2\n");
  ASSERT_TRUE(config::Config::Write(f.Path(), "=", "rserverURL", "http://host:4000").ok());
  EXPECT_EQ(f.Read(), "a=1\nrserverURL=http://host:4000# set by the installer\r\nz=2\n");
}

// With no comment after the value, the CRLF is replaced along with it and a plain \n is written.
TEST(ConfigWrite, ReplacesWholeRunWithoutComment) {
  TempFile f("rserverURL=http://host:3001\r\n");
  ASSERT_TRUE(config::Config::Write(f.Path(), "=", "rserverURL", "http://host:4000").ok());
  EXPECT_EQ(f.Read(), "rserverURL=http://host:4000\n");
}

// A key without a value is not matched for replacement, so the new pair goes on a line of its own
// at the end. Parse drops the empty pair on the next load, which leaves the appended one.
TEST(ConfigWrite, AppendsWhenKeyMissingOrEmpty) {
  TempFile f("a=1\nrserverURL=\n");
  ASSERT_TRUE(config::Config::Write(f.Path(), "=", "rserverURL", "http://h:5").ok());
  EXPECT_EQ(f.Read(), "a=1\nrserverURL=\n\nrserverURL=http://h:5");
  // At the next start the appended pair wins.
  config::Config c;
  ASSERT_TRUE(c.Load(f.Path(), "=").ok());
  EXPECT_EQ(c.Get("rserverURL"), "http://h:5");
}

TEST(ConfigWrite, ReadFailureWritesNothing) {
  auto st = config::Config::Write("/nonexistent/dir/rserver.conf", "=", "k", "v");
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists("/nonexistent/dir/rserver.conf"));
}

// The result is nodeWebhookURL with everything after its last slash replaced by "vcviewer.exe".
// Without a slash the whole value is replaced, so "hook" gives just "vcviewer.exe". A value that
// is already set is kept.
TEST(ConfigDerive, SvwrCGIURL) {
  config::Config c;
  config::SetDefaults(c);
  config::DeriveValues(c);
  EXPECT_EQ(c.Get("svwrCGIURL"), "http://localhost/scripts/vcor/vcviewer.exe");

  config::Config noSlash;
  noSlash.Set("nodeWebhookURL", "hook");
  config::DeriveValues(noSlash);
  EXPECT_EQ(noSlash.Get("svwrCGIURL"), "vcviewer.exe");

  config::Config given;
  given.Set("svwrCGIURL", "https://x/y.exe");
  config::DeriveValues(given);
  EXPECT_EQ(given.Get("svwrCGIURL"), "https://x/y.exe");
}

// Names are right-aligned to 28 columns. A set password shows as eight stars though both here have
// seven characters, so its length stays hidden; an unset one shows as empty.
TEST(ConfigSummary, ExactLayoutWithMaskedPasswords) {
  config::Config c;
  c.Set("rserverURL", "http://h:3001");
  c.Set("nodeBasicPassword", "secret1");
  c.Set("nodeNTLMUser", "DOM\\u");
  c.Set("gptProxyServerAuthPassword", "secret2");
  std::string expected =
      "\n---------------- Configuration ----------------\n"
      "                  rserverURL: http://h:3001\n"
      "                    nodePort: \n"
      "              nodeAllowHosts: \n"
      "                 nodeSSLCert: \n"
      "                   nodeSSLCa: \n"
      "                  nodeSSLKey: \n"
      "               nodeBasicUser: \n"
      "           nodeBasicPassword: ********\n"
      "                nodeNTLMUser: DOM\\u\n"
      "            nodeNTLMPassword: \n"
      "              nodeWebhookURL: \n"
      "                  svwrCGIURL: \n"
      "              gptHTTPTimeout: \n"
      "        gptHTTPMaxConnection: \n"
      "          gptProxyServerName: \n"
      "          gptProxyServerPort: \n"
      "      gptProxyServerAuthUser: \n"
      "  gptProxyServerAuthPassword: ********\n"
      "-----------------------------------------------\n\t";
  EXPECT_EQ(config::Summary(c), expected);
}

}  // namespace
