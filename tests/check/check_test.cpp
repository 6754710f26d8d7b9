// `tidewire check` in process: the configuration read as start-up reads it,
// each value start-up would refuse or ignore, the certificate, the port,
// and the online calls against the stand-ins of the product's web server,
// its CGI modules and the ChatGPT endpoint.
#include "check/check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "cert_maker.hpp"
#include "check/settings_check.hpp"
#include "gpt_standin.hpp"
#include "http_standin.hpp"
#include "ntlm_server.hpp"
#include "proxy_server.hpp"
#include "raw_socket.hpp"
#include "redis_server.hpp"
#include "temp_dir.hpp"
#include "viewer_standin.hpp"
#include "webhook_standin.hpp"

namespace {

namespace fs = std::filesystem;
using common::check::Finding;
using common::check::Level;
using common::check::Report;
using ::testing::HasSubstr;
using ::testing::Not;

// Renders the report through its own Print, so the secret checks below search the same text a user
// would see. The assertions also append it to their failure messages.
std::string Text(const Report& report) {
  std::ostringstream out;
  report.Print(out);
  return out.str();
}

::testing::AssertionResult HasFinding(const Report& report, Level level, const std::string& what,
                                      const std::string& detail) {
  // Level and name must match exactly while detail need only occur somewhere in the text, so
  // callers quote just the stable part of a message. One match is enough: further findings under
  // the same name do not disturb the result.
  for (const Finding& f : report.Findings())
    if (f.level == level && f.what == what && f.detail.find(detail) != std::string::npos)
      return ::testing::AssertionSuccess();
  // On failure the whole report is attached, since the usual cause is a changed wording or another
  // level, which shows there at once.
  return ::testing::AssertionFailure()
         << "no finding [" << what << ": ..." << detail << "...] of that level in\n"
         << Text(report);
}

// A TCP port held on every IPv4 address, as another program would hold it.
class HeldPort {
 public:
  // With port 0 the kernel picks a free port. Callers must test ok() before they rely on Port(),
  // because a bind to a taken port is recorded and not thrown.
  explicit HeldPort(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves sin_addr at INADDR_ANY, which is what makes the port held on every IPv4
    // address.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The cast wraps values above 65535: 65536 becomes 0, which asks the kernel for any free port.
    // The search for neighbouring ports below has to allow for that.
    addr.sin_port = htons(static_cast<unsigned short>(port));
    // listen runs only after a successful bind. Without that short circuit, Linux would give the
    // unbound socket a random port and ok_ would be true for the wrong one.
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Read back from the socket and not taken from the argument, because for port 0 the number is
    // known only after bind.
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket gives the port back, so resetting an optional that holds this object frees
  // the port in the middle of a test.
  ~HeldPort() { ::close(fd_); }
  bool ok() const { return ok_; }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The name is kept as a pointer and not copied, so it must outlive the object; the tests pass a
  // string literal.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may be invalid
    // once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again and not left empty, as programs can tell the
  // two apart. Tests in the same process therefore do not inherit the setting.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was not set at all, which differs from set to an empty string.
  std::optional<std::string> old_;
};

// An installation laid out as the defaults expect: <dir>/bin (the
// executable's directory) and <dir>/data/rserver.conf.
class CheckTest : public ::testing::Test {
 protected:
  // The member initialisers have already made dir_ when this body runs. GoogleTest builds a new
  // fixture object for each test, so each one starts with empty bin and data directories.
  CheckTest() {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "data");
    port_ = testsupport::FreePort();
  }

  // No configuration file exists until a test writes one here; the test of the missing file
  // depends on that.
  std::string ConfigPath() const { return dir_ / "data/rserver.conf"; }
  // The lines every test's configuration starts with: a free port and the
  // built-in ICE server, so that neither gives a finding of its own.
  std::string Base() const {
    return "nodePort=" + std::to_string(port_) + "\nnodeIceHostDomain=example.com\n";
  }
  void WriteConfig(const std::string& text) const { support::WriteText(ConfigPath(), text); }
  std::string WriteFile(const std::string& name, const std::string& text) const {
    // The name may lead into a directory the constructor made, such as data/iceservers.conf. The
    // full path is returned so that tests can paste it into a configuration value.
    std::string path = dir_ / name;
    support::WriteText(path, text);
    return path;
  }

  // Runs the check in process. Because executableDir is the temporary bin, the default
  // configuration resolves to ConfigPath() beside it, and a relative LogDir lands under the
  // temporary directory too.
  Report Check(check::Options options = {}) const {
    check::Environment environment;
    environment.executableDir = dir_ / "bin";
    // The real clock, which is also the one the tests compute certificate dates from, so offsets
    // such as "10 days from now" hold when the check judges them.
    environment.now = std::time(nullptr);
    environment.onlineLimit = std::chrono::seconds(5);
    return check::Run(options, environment);
  }
  // The endpoint is a required argument, so each online test has to name a local address and no
  // test calls the real ChatGPT host.
  Report CheckOnline(const std::string& gptUrl) const {
    check::Options options;
    options.online = true;
    options.gptUrl = gptUrl;
    return Check(options);
  }

  // Every path under the directory, for "nothing was written".
  std::vector<std::string> Tree() const {
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Path()))
      paths.push_back(e.path().string());
    // Directory iteration has no specified order, so two listings can be compared only after
    // sorting. The comparison covers paths, not file contents.
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  support::TempDir dir_{"tidewire-check"};
  int port_ = 0;
};

// A CA, a server certificate for 127.0.0.1 and localhost issued by it, and
// its key, in files.
struct ServerPair {
  // The CA is kept beside the server certificate because some tests write it to a file of its own,
  // as a trust root or as nodeSSLCa.
  support::MadeCertificate ca, server;
};

// Makes a new CA and a server certificate signed by it. The adjust callback changes the server's
// fields only, so a test can break one property of the certificate while its issuer stays valid.
ServerPair MakePair(const std::function<void(support::CertificateFields&)>& adjust = nullptr) {
  ServerPair p;
  support::CertificateFields caFields;
  caFields.commonName = "tidewire check test CA";
  caFields.ca = true;
  // About ten years, so an expiry finding in a test comes from the server certificate's dates and
  // not from the CA's.
  caFields.notAfter = std::time(nullptr) + 3650 * 86400L;
  p.ca = support::MakeCertificate(caFields);
  support::CertificateFields fields;
  fields.commonName = "localhost";
  fields.altNames = {"DNS:localhost", "IP:127.0.0.1"};
  // Runs after the defaults are filled in, so what it assigns replaces them: setting altNames to
  // one other name drops both localhost and 127.0.0.1. An empty function is skipped.
  if (adjust) adjust(fields);
  p.server = support::MakeCertificate(fields, &p.ca);
  return p;
}

// Sets most features at once and expects no warning and no failure, then matches the text of each
// finding. A new check that warns on a sound configuration breaks this test first.
TEST_F(CheckTest, AGoodConfigurationPassesWithOneLineEachAndWritesNothing) {
  ServerPair pair = MakePair();
  std::string caFile = WriteFile("ca.pem", pair.ca.certificatePem);
  std::string certFile = WriteFile("server.pem", pair.server.certificatePem);
  std::string keyFile = WriteFile("server.key", pair.server.keyPem);
  WriteFile("data/iceservers.conf",
            R"([{"urls":["stun:stun.example.com:3478","turns:turn.example.com:5349"],)"
            R"("username":"u","credential":"c"}])");
  // The text mixes in what the reader must accept without complaint: a comment, an indented line,
  // a blank line, a comment after a value and a CRLF line end.
  WriteConfig(
      Base() + "# comment line\n  indented=comment\n\n" +
      "rserverURL=https://127.0.0.1:" + std::to_string(port_) + " # the URL\r\n" +
      "nodeSSLCert=" + certFile + "\nnodeSSLKey=" + keyFile + "\nnodeSSLCa=" + caFile +
      "\nnodeAllowHosts=localhost,10.0.0.5\nnodeBasicUser=alice\nnodeBasicPassword=Pa55word-x\n"
      "gptHTTPTimeout=30\ngptHTTPMaxConnection=4\nLogDir=logs/tidewire\n"
      "LogRotateTime=02:00:00\nAllWebSocketLog=on\n");
  // SSL_CERT_FILE is OpenSSL's variable for the default trust file. Pointing it at the test CA
  // makes that CA a system root; without it the chain would get a warning, and the count of
  // warnings below would not be 0.
  ScopedEnv trust("SSL_CERT_FILE", caFile);
  // Taken after the last input file is written, so any difference later comes from the check
  // itself.
  std::vector<std::string> before = Tree();

  Report report = Check();

  EXPECT_FALSE(report.Failed()) << Text(report);
  EXPECT_EQ(report.Count(Level::kWarn), 0) << Text(report);
  // LogDir names a directory that does not exist, so this shows that the check reports the
  // directory start-up would make without making it.
  EXPECT_EQ(Tree(), before);  // no log directory, no file
  // Two settings from Base() and twelve from the text above make 14; the comment, the indented
  // line and the blank line do not count.
  EXPECT_TRUE(HasFinding(report, Level::kOk, "configuration", ConfigPath() + ": 14 settings"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "nodePort", std::to_string(port_) + " is free"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "TLS", "mode SSL_with_CA: " + certFile + " and "));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "certificate",
                         "CN=localhost (DNS:localhost, IP:127.0.0.1), issued by CN=tidewire "
                         "check test CA"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "certificate expiry", "valid until "));
  // The count covers the server's file alone: the CA that completes the chain comes from the trust
  // file.
  EXPECT_TRUE(HasFinding(report, Level::kOk, "certificate chain",
                         "1 certificate, verified against the system's trusted roots"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "certificate name",
                         "covers 127.0.0.1 (the host of rserverURL)"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "nodeSSLCa", "1 CA certificate, trusted"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "nodeAllowHosts",
                         "10.0.0.5, 127.0.0.1, ::1 admitted to /api and /gpt-content-send"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "credentials", "HTTP Basic as alice"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "nodeWebhookURL",
                         "http://localhost/scripts/vcor/vcmeethook.exe"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "svwrCGIURL",
                         "http://localhost/scripts/vcor/vcviewer.exe (from nodeWebhookURL's "
                         "directory)"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "ChatGPT client",
                         "30 s per request, 4 connections per host, proxy none"));
  // The relative LogDir is resolved against the executable's directory, not the working directory.
  // No retention period is configured, so the 14 days are the default.
  EXPECT_TRUE(HasFinding(report, Level::kOk, "logs",
                         "in " + (dir_ / "bin/logs/tidewire") +
                             " (made at the first start), rotated at \"02:00:00\", kept 14 "
                             "days, detailed WebSocket log on"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "iceservers.conf", "reads"));
  // nodeIceHostDomain is set as well, yet the one entry reported for browsers is the one from
  // iceservers.conf.
  EXPECT_TRUE(HasFinding(report, Level::kOk, "ICE servers",
                         "1 entry for browsers: stun:stun.example.com:3478, "
                         "turns:turn.example.com:5349"));
  std::string printed = Text(report);
  // The number is taken from the report and not written out, so a new check does not break this
  // line. Ending in "passed" also shows that the summary adds no warnings or failures.
  EXPECT_THAT(
      printed,
      ::testing::EndsWith("ok   check: " + std::to_string(report.Count(Level::kOk)) + " passed\n"));
  EXPECT_THAT(printed, Not(HasSubstr("Pa55word-x")));
}

// Each value that start-up would refuse, replace or skip fails the check,
// named after its key (or line) with the reason.
TEST_F(CheckTest, ValuesStartUpWouldRefuseOrIgnoreFail) {
  // Table-driven: each case appends one fault to a valid configuration and must produce a failure
  // named after the right key or line. Other findings may appear beside it.
  ServerPair ca = MakePair();
  std::string certFile = WriteFile("server.pem", ca.server.certificatePem);
  std::string keyFile = WriteFile("server.key", ca.server.keyPem);
  // A valid key that belongs to a different certificate, so the pair fails on the mismatch and not
  // on reading the file.
  std::string otherKey =
      WriteFile("other.key", support::MakeCertificate(support::CertificateFields{}).keyPem);
  std::string noCa = WriteFile("empty.pem", "no certificate here\n");
  // A regular file that a later case uses as the parent of LogDir, where no directory can be made.
  std::string aFile = WriteFile("a-file", "x");
  struct Case {
    std::string text;  // after Base()
    std::string what, detail;
    bool withPort = true;  // Base()'s nodePort would hide PortRange
  };
  const std::vector<Case> cases = {
      {"nodeport=3001\n", "nodeport", "unknown key (line 3), did you mean nodePort?"},
      {"nodeWebhookUrl=http://x/\n", "nodeWebhookUrl", "did you mean nodeWebhookURL?"},
      {"someKey=1\nsomeKey=2\n", "someKey", "unknown key (lines 3 and 4)"},
      {"__configPath=/x\n", "__configPath", "set by start-up itself: line 3 is not used"},
      {"nodePort = 3001\n", "line 3",
       "not read by start-up: white space between the key nodePort and \"=\""},
      {"LogDir= /var/log\n", "line 3", "no value right after LogDir="},
      {"a=1\n", "line 3", "a key has two characters at least"},
      {"just some words\n", "line 3", "no \"=\" in it"},
      {"node-port=1\n", "line 3", "a character other than letters, digits and \"_\""},
      {"LogDir=C:\\Program Files\\vcor\n", "LogDir", "line 3: text after the value is not read"},
      {"nodePort=30x\n", "nodePort", "nodePort [30x] in rserver.conf is not a port number"},
      {"PortRange=100,200\n", "PortRange", "Well-known ports(0-1023)", false},
      {"PortRange=3000\n", "PortRange", "PortRange=(start port), (end port)", false},
      {"nodeSSLCert=" + certFile + "\n", "nodeSSLKey", "not set while nodeSSLCert is"},
      {"nodeSSLCa=" + noCa + "\n", "nodeSSLCa", "not used without nodeSSLCert and nodeSSLKey"},
      {"nodeSSLCert=" + certFile + "\nnodeSSLKey=" + otherKey + "\n", "TLS", "mode SSL: "},
      {"nodeSSLCert=" + certFile + "\nnodeSSLKey=" + keyFile + "\nnodeSSLCa=" + noCa + "\n", "TLS",
       "mode SSL_with_CA: failed to append CA: the server would not serve"},
      {"nodeSSLCert=" + dir_ / "missing.pem" + "\nnodeSSLKey=" + keyFile + "\n", "TLS",
       "missing.pem: No such file or directory"},
      {"nodeAllowHosts=localhost,myhost\n", "nodeAllowHosts",
       "\"myhost\" is not an IP address: it never matches"},
      {"nodeAllowHosts=10.0.0.1,\n", "nodeAllowHosts", "an empty entry (a stray comma?)"},
      {"nodeBasicPassword=x\n", "nodeBasicPassword", "set without nodeBasicUser: not used"},
      {"nodeNTLMPassword=x\n", "nodeNTLMPassword", "set without nodeNTLMUser: not used"},
      {"nodeWebhookURL=ftp://x/y.exe\n", "nodeWebhookURL",
       "unsupported protocol scheme \"ftp\": every call to the web meeting webhook"},
      {"svwrCGIURL=http:///vcviewer.exe\n", "svwrCGIURL", "missing host"},
      {"gptHTTPTimeout=0\n", "gptHTTPTimeout", "[0] is not an integer of 1 or more"},
      {"gptHTTPTimeout=sixty\n", "gptHTTPTimeout", "[sixty] is not an integer of 1 or more"},
      {"gptHTTPMaxConnection=-1\n", "gptHTTPMaxConnection", "[-1] is not an integer of 0 or more"},
      {"gptProxyServerName=proxy\n", "gptProxyServerName, gptProxyServerPort",
       "set one without the other: the server would not serve"},
      {"gptProxyServerName=proxy/x\ngptProxyServerPort=8080\n",
       "gptProxyServerName, gptProxyServerPort", "unexpected path after host and port"},
      {"LogRotateTime=weekly\n", "LogRotateTime",
       "[weekly]: invalid rotation time: start-up stops"},
      {"FileRetentionPeriod=1000\n", "FileRetentionPeriod", "FileRetentionPeriod is less than 999"},
      {"AllWebSocketLog=On\n", "AllWebSocketLog", "[On] is neither \"on\" nor \"off\""},
      {"LogDir=" + aFile + "/logs\n", "LogDir", aFile + " is not a directory: start-up stops"},
      {"nodeRedisURL=redis://:pw@h:0/1\n", "nodeRedisURL",
       "nodeRedisURL is not a redis:// URL (a bad port): the server would not serve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Cases on PortRange drop nodePort but keep the ICE setting, so that no ICE warning is mixed
    // in.
    WriteConfig((c.withPort ? Base() : "nodeIceHostDomain=example.com\n") + c.text);
    Report report = Check();
    EXPECT_TRUE(HasFinding(report, Level::kFail, c.what, c.detail));
    // One failure is enough for status 1. A wrong command line gives 2 instead, as a later test
    // shows.
    EXPECT_EQ(report.Status(), 1);
  }

  // iceservers.conf that start-up can't read as a list.
  WriteConfig(Base());
  // The top level is a single object where a list is needed. The configuration was just put back
  // to Base(), so the fault lies in this file alone.
  WriteFile("data/iceservers.conf", R"({"urls":["stun:x"]})");
  Report report = Check();
  EXPECT_TRUE(HasFinding(report, Level::kFail, "iceservers.conf",
                         "cannot read a list of ICE servers: start-up reads no more of it"));
  // Now a list, but urls is a plain string and not a list of strings, which is reported as a wrong
  // type.
  WriteFile("data/iceservers.conf", R"([{"urls":"stun:x"}])");
  report = Check();
  EXPECT_TRUE(HasFinding(report, Level::kFail, "iceservers.conf", "have the wrong type"));
}

// Settings that start-up takes, but that are likely not meant, warn
// without failing the check.
TEST_F(CheckTest, WarningsDoNotFailTheCheck) {
  WriteConfig(Base() + "nodePort=" + std::to_string(port_) +
              "\nPortRange=40000,40010\n"
              "nodeNTLMUser=CORP\\alice\nnodeNTLMPassword=pw\nnodeBasicUser=bob\n"
              "gptProxyServerAuthUser=u\n");
  Report report = Check();
  EXPECT_FALSE(report.Failed()) << Text(report);
  EXPECT_TRUE(HasFinding(report, Level::kWarn, "nodePort", "set on lines 1 and 3: line 3 is used"));
  EXPECT_TRUE(HasFinding(report, Level::kWarn, "PortRange", "not used: nodePort is set and wins"));
  // With both kinds of credentials set, NTLM is the one in effect; the Basic user is then reported
  // as a warning and not as a failure.
  EXPECT_TRUE(
      HasFinding(report, Level::kOk, "credentials", "Windows integrated (NTLM) as CORP\\alice"));
  EXPECT_TRUE(HasFinding(report, Level::kWarn, "nodeBasicUser", "nodeNTLMUser is set and wins"));
  EXPECT_TRUE(HasFinding(report, Level::kWarn, "gptProxyServerAuthUser",
                         "not used without gptProxyServerName and gptProxyServerPort"));

  // No ICE server at all.
  WriteConfig("nodePort=" + std::to_string(port_) + "\n");
  // This configuration leaves out nodeIceHostDomain, and the test has written no iceservers.conf,
  // so both sources of ICE servers are absent.
  report = Check();
  EXPECT_FALSE(report.Failed()) << Text(report);
  EXPECT_TRUE(HasFinding(report, Level::kWarn, "ICE servers",
                         "none for browsers (nodeIceHostDomain is not set and there is no"));
  // The leading line break ties the match to the start of a line: the summary still begins with
  // "ok" when there are warnings.
  EXPECT_THAT(Text(report), HasSubstr("\nok   check: "));
}

// Two tables: first one changed field per server certificate, with the chain untrusted throughout,
// then chains of several certificates judged against a trusted root.
TEST_F(CheckTest, TheCertificatesDatesChainAndNameAreChecked) {
  const std::time_t now = std::time(nullptr);
  struct Case {
    std::string name;
    std::function<void(support::CertificateFields&)> adjust;
    Level level;
    std::string what, detail;
  };
  // The extra 60 seconds absorb the time between making a certificate and checking it. For
  // "expires soon", 10 * 86400 + 60 is 864060 seconds, so a few seconds later there are still ten
  // full days left; without the minute it would be nine and a fraction.
  const std::vector<Case> cases = {
      {"expired",
       [&](support::CertificateFields& s) {
         // The start moves back along with the end, so that the validity period still begins
         // before it ends and expiry is the only fault.
         s.notBefore = now - 100 * 86400L;
         s.notAfter = now - 2 * 86400L - 60;
       },
       Level::kFail, "certificate expiry", "expired on "},
      {"not yet valid", [&](support::CertificateFields& s) { s.notBefore = now + 3 * 86400L + 60; },
       Level::kFail, "certificate expiry", "not valid before "},
      {"expires soon", [&](support::CertificateFields& s) { s.notAfter = now + 10 * 86400L + 60; },
       Level::kWarn, "certificate expiry", ", in 10 days"},
      {"another name",
       [&](support::CertificateFields& s) { s.altNames = {"DNS:other.example.com"}; }, Level::kWarn,
       "certificate name", "does not cover 127.0.0.1 (the host of rserverURL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerPair pair = MakePair(c.adjust);
    std::string cert = WriteFile("server.pem", pair.server.certificatePem);
    std::string key = WriteFile("server.key", pair.server.keyPem);
    // rserverURL supplies the host the certificate's names are compared with, here 127.0.0.1.
    WriteConfig(Base() + "rserverURL=https://127.0.0.1:3001\nnodeSSLCert=" + cert +
                "\nnodeSSLKey=" + key + "\n");
    Report report = Check();
    EXPECT_TRUE(HasFinding(report, c.level, c.what, c.detail));
    // Not trusted here (no SSL_CERT_FILE): a warning, never a failure.
    EXPECT_TRUE(HasFinding(report, Level::kWarn, "certificate chain",
                           "1 certificate, not verified against the system's trusted roots"));
    // Each case also carries the untrusted-chain warning, so this shows that warnings leave the
    // result alone: only the cases at kFail make the report fail.
    EXPECT_EQ(report.Failed(), c.level == Level::kFail);
  }

  // A chain with its intermediate: in order it verifies; reversed, or with
  // an expired intermediate, it fails.
  support::CertificateFields rootFields;
  rootFields.commonName = "root";
  rootFields.ca = true;
  support::MadeCertificate root = support::MakeCertificate(rootFields);
  support::CertificateFields midFields;
  midFields.commonName = "intermediate";
  midFields.ca = true;
  support::MadeCertificate mid = support::MakeCertificate(midFields, &root);
  // The same fields are reused with other dates, so the second intermediate has the same name and
  // issuer but expired a day ago.
  midFields.notBefore = now - 10 * 86400L;
  midFields.notAfter = now - 86400L;
  support::MadeCertificate expiredMid = support::MakeCertificate(midFields, &root);
  support::CertificateFields leafFields;
  leafFields.commonName = "localhost";
  support::MadeCertificate leaf = support::MakeCertificate(leafFields, &mid);
  // Signed by the expired intermediate itself, so the chain is correctly linked and only the date
  // is wrong.
  support::MadeCertificate leafOfExpired = support::MakeCertificate(leafFields, &expiredMid);
  // Only the root is trusted, so a leaf verifies only if the server's file supplies the
  // intermediate as well. The setting lasts to the end of the test.
  ScopedEnv trust("SSL_CERT_FILE", WriteFile("root.pem", root.certificatePem));
  struct ChainCase {
    std::string name, chain, key;
    Level level;
    std::string detail;
  };
  // The file must hold the leaf first, each later certificate issuing the one before it. The key
  // matches the first certificate in every case; for "reversed" that is the intermediate's key, so
  // the order is the only fault.
  const std::vector<ChainCase> chains = {
      {"in order", leaf.certificatePem + mid.certificatePem, leaf.keyPem, Level::kOk,
       "2 certificates, verified against the system's trusted roots"},
      {"leaf alone", leaf.certificatePem, leaf.keyPem, Level::kWarn,
       "1 certificate, not verified against the system's trusted roots: unable to get local "
       "issuer certificate (browsers must trust CN=intermediate themselves)"},
      {"reversed", mid.certificatePem + leaf.certificatePem, mid.keyPem, Level::kFail,
       "certificate 2 (CN=localhost) did not issue certificate 1 (CN=intermediate)"},
      {"expired intermediate", leafOfExpired.certificatePem + expiredMid.certificatePem,
       leafOfExpired.keyPem, Level::kFail, "certificate 2 (CN=intermediate) expired on "},
      {"self-signed", root.certificatePem, root.keyPem, Level::kOk,
       "1 certificate, verified against the system's trusted roots"},
  };
  for (const ChainCase& c : chains) {
    SCOPED_TRACE(c.name);
    std::string cert = WriteFile("chain.pem", c.chain);
    std::string key = WriteFile("chain.key", c.key);
    WriteConfig(Base() + "nodeSSLCert=" + cert + "\nnodeSSLKey=" + key + "\n");
    Report report = Check();
    EXPECT_TRUE(HasFinding(report, c.level, "certificate chain", c.detail));
  }
  // A self-signed certificate the system does not trust.
  support::MadeCertificate alone = support::MakeCertificate(leafFields);
  // SSL_CERT_FILE still names the root alone, so this self-signed certificate is untrusted, unlike
  // the "self-signed" case above, which is the trusted root itself.
  WriteConfig(Base() + "nodeSSLCert=" + WriteFile("alone.pem", alone.certificatePem) +
              "\nnodeSSLKey=" + WriteFile("alone.key", alone.keyPem) + "\n");
  Report report = Check();
  EXPECT_TRUE(HasFinding(report, Level::kWarn, "certificate chain",
                         "self-signed: browsers accept it only where it is trusted itself"));
}

// Covers the two ways to choose a port. A taken nodePort is a warning, since the holder may be a
// running tidewire, whereas a PortRange with no free port is a failure.
TEST_F(CheckTest, ThePortIsBoundAndReleasedToSeeWhetherItIsFree) {
  HeldPort held;
  ASSERT_TRUE(held.ok());
  WriteConfig("nodeIceHostDomain=example.com\nnodePort=" + std::to_string(held.Port()) + "\n");
  Report report = Check();
  EXPECT_TRUE(HasFinding(report, Level::kWarn, "nodePort",
                         std::to_string(held.Port()) + " is in use (by a running tidewire"));
  EXPECT_FALSE(report.Failed());

  // Two neighbouring ports held: a range over both has none free; one
  // more in the range is taken by start-up.
  std::optional<HeldPort> first, second;
  // The kernel's choice for the first port may have a taken neighbour, so the search is repeated
  // with a new pair, up to 50 times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    first.emplace(0);
    second.emplace(first->Port() + 1);
    // The bound rejects a first port at the very top: for 65535 the neighbour would be 65536,
    // which wraps to 0 and succeeds on some unrelated port.
    if (second->ok() && first->Port() + 2 <= 65535) break;
  }
  ASSERT_TRUE(second->ok());
  int p = first->Port();
  // Builds a range that starts at the first held port. rserverURL is set as well, because the last
  // assertion is about its port being written back.
  auto range = [&](int last) {
    return "nodeIceHostDomain=example.com\nPortRange=" + std::to_string(p) + "," +
           std::to_string(last) + "\nrserverURL=http://rt.example.com:3001\n";
  };
  // The range covers just the two held ports, p and p + 1.
  WriteConfig(range(p + 1));
  report = Check();
  EXPECT_TRUE(HasFinding(report, Level::kFail, "PortRange",
                         std::to_string(p) + "-" + std::to_string(p + 1) +
                             ": every port is in use: the server would not serve"));
  // Frees p + 1 while p stays held. The same configuration now has one free port, reached after
  // passing over one in use.
  second.reset();
  report = Check();
  EXPECT_TRUE(HasFinding(
      report, Level::kOk, "PortRange",
      "start-up would listen on " + std::to_string(p + 1) + " (free, 1 in use before it)"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "rserverURL",
                         "its port is written back to the port in use at each start"));
}

TEST_F(CheckTest, AMissingFileIsAFailureButTheDefaultsAreCheckedAndAnUnreadableOneStops) {
  Report report = Check();
  EXPECT_TRUE(HasFinding(report, Level::kFail, "configuration",
                         ConfigPath() + " does not exist: start-up goes on with the built-in "
                                        "defaults"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "credentials", "none"));  // the defaults are checked
  EXPECT_EQ(report.Status(), 1);

  // A directory at the file's path exists but cannot be read as a file, whichever user runs the
  // test; removing read permission would not stop root.
  fs::create_directories(ConfigPath());
  report = Check();
  // Exactly one finding: the run ends here and does not go on to the defaults, as it does for a
  // missing file.
  ASSERT_EQ(report.Findings().size(), 1u) << Text(report);
  EXPECT_TRUE(HasFinding(report, Level::kFail, "configuration", "start-up stops"));
}

TEST_F(CheckTest, ACommandLineWithAnotherFileOrAWrongOption) {
  check::Options options;
  // Nothing exists at the default path in this test, so the two settings can only have come from
  // the file named in the options.
  options.configPath = WriteFile("other.conf", Base());
  Report report = Check(options);
  EXPECT_TRUE(HasFinding(report, Level::kOk, "configuration", options.configPath + ": 2 settings"));

  // Mixes the accepted spellings: one or two dashes with either option, and the value after "=" or
  // as the next argument.
  auto parsed = check::ParseOptions({"--c=/x.conf", "-online", "--gpt-url", "https://h/"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->configPath, "/x.conf");
  EXPECT_TRUE(parsed->online);
  EXPECT_EQ(parsed->gptUrl, "https://h/");
  // In turn an unknown option, a missing value, a stray argument, a value given to a switch and an
  // empty value. The first entry spells out its type because the loop deduces the list's element
  // type from it.
  for (std::vector<std::string> wrong :
       {std::vector<std::string>{"-x"}, {"-c"}, {"stray"}, {"--online=yes"}, {"-c="}}) {
    std::ostringstream out, err;
    // A usage error gives 2, apart from the 1 of a failed check, and leaves standard output empty
    // for callers that read the report from it.
    EXPECT_EQ(check::Main(wrong, out, err), 2) << wrong.front();
    EXPECT_THAT(err.str(), HasSubstr("Usage: tidewire check")) << wrong.front();
    EXPECT_EQ(out.str(), "");
  }
}

// The online calls: a GET without parameters to each module, with the
// credentials start-up would send, and one to the ChatGPT endpoint's host.
TEST_F(CheckTest, OnlineTheModulesAndTheChatGptHostAreCalledAndTheirAnswersJudged) {
  support::WebhookStandIn webhook;
  support::ViewerCgiStandIn viewer;
  support::HttpStandIn gpt(support::ChatGptResponder({.accessKey = "k"}));
  WriteConfig(Base() + "nodeWebhookURL=" + webhook.Url() + "\nsvwrCGIURL=" + viewer.Url() + "\n");
  Report report = CheckOnline(gpt.Url("/"));
  EXPECT_FALSE(report.Failed()) << Text(report);
  EXPECT_TRUE(
      HasFinding(report, Level::kOk, "webhook", "GET " + webhook.Url() + ": answered HTTP 200"));
  // A call without parameters gets 400 from the viewer, which is still an answer from the module
  // itself, hence ok.
  EXPECT_TRUE(HasFinding(report, Level::kOk, "viewer module",
                         "GET " + viewer.Url() + ": answered HTTP 400"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "ChatGPT endpoint",
                         "GET " + gpt.Url("/") + ": answered HTTP 401 (no access key sent)"));
  // The safe form: one GET each, no event, no body, no query, no key.
  ASSERT_EQ(webhook.Requests().size(), 1u);
  EXPECT_EQ(webhook.Requests()[0].method, "GET");
  // Comparing the whole target also shows that no query string was added.
  EXPECT_EQ(webhook.Requests()[0].target, "/scripts/vcor/vcmeethook.exe");
  EXPECT_EQ(webhook.Requests()[0].body, "");
  EXPECT_FALSE(webhook.Requests()[0].Has("authorization"));
  ASSERT_EQ(gpt.Requests().size(), 1u);
  EXPECT_FALSE(gpt.Requests()[0].Has("authorization"));
  EXPECT_FALSE(gpt.Requests()[0].Has("api-key"));

  // Answers that show a fault.
  struct Case {
    int status;
    Level level;
    std::string detail;
  };
  // The level tells whether the module was reached: 404, 403, 401 and 302 mean calls do not get
  // through to it and fail, while 500 comes from a module that runs and only warns.
  for (const Case& c : std::vector<Case>{
           {404, Level::kFail, "answered HTTP 404: no module at this URL"},
           {403, Level::kFail, "answered HTTP 403: forbidden"},
           {401, Level::kFail, "the web server wants credentials, and none are configured"},
           {302, Level::kFail,
            "answered HTTP 302 (a redirect): calls to the module follow no redirect"},
           {500, Level::kWarn, "answered HTTP 500: the module runs, but failed"},
       }) {
    SCOPED_TRACE(c.status);
    // The responder refers to c, which lives for one round. Each round installs a new one, and
    // after the loop the configuration points elsewhere, so none is called with a dead reference.
    webhook.SetResponder([&](const support::WebhookRequest&) {
      return support::WebhookAnswer{c.status, "{}"};
    });
    report = CheckOnline(gpt.Url("/"));
    EXPECT_TRUE(HasFinding(report, c.level, "webhook", c.detail));
  }

  // Nothing answers.
  int closed = testsupport::FreePort();
  // svwrCGIURL is not set here, so the viewer's address is derived from this URL and fails at the
  // same closed port. The query carries a token to show that it stays out of the output.
  WriteConfig(Base() + "nodeWebhookURL=http://127.0.0.1:" + std::to_string(closed) +
              "/scripts/vcor/vcmeethook.exe?token=t0ken\n");
  report = CheckOnline("http://127.0.0.1:" + std::to_string(closed) + "/");
  // The expected URL ends at vcmeethook.exe: the query is cut off in the message.
  EXPECT_TRUE(HasFinding(report, Level::kFail, "webhook",
                         "GET http://127.0.0.1:" + std::to_string(closed) +
                             "/scripts/vcor/vcmeethook.exe: no answer: dial tcp"));
  EXPECT_TRUE(HasFinding(report, Level::kFail, "viewer module", "no answer"));
  EXPECT_TRUE(HasFinding(report, Level::kFail, "ChatGPT endpoint", "no answer"));
  EXPECT_THAT(Text(report), Not(HasSubstr("t0ken")));
}

// Each case runs a server that demands one authentication scheme and compares the verdict on both
// modules, since accepted and refused credentials must lead to different findings.
TEST_F(CheckTest, OnlineTheConfiguredBasicOrNtlmCredentialsAreSentAndTheirRefusalFails) {
  struct Case {
    std::string name;
    support::NtlmMode mode;
    std::string credentials;  // rserver.conf lines
    Level level;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"Basic", support::NtlmMode::kBasic, "nodeBasicUser=alice\nnodeBasicPassword=s3cret\n",
       Level::kOk, "answered HTTP 200; Basic credentials of alice not refused"},
      {"Basic, wrong password", support::NtlmMode::kBasic,
       "nodeBasicUser=alice\nnodeBasicPassword=wrong-one\n", Level::kFail,
       "answered HTTP 401: the web server refused Basic credentials of alice"},
      {"NTLM", support::NtlmMode::kNtlm, "nodeNTLMUser=CORP\\alice\nnodeNTLMPassword=s3cret\n",
       Level::kOk, "answered HTTP 200; NTLM credentials of CORP\\alice not refused"},
      {"Negotiate, wrong password", support::NtlmMode::kNegotiate,
       "nodeNTLMUser=CORP\\alice\nnodeNTLMPassword=wrong-one\n", Level::kFail,
       "answered HTTP 401: the web server refused NTLM credentials of CORP\\alice"},
      {"none", support::NtlmMode::kNtlm, "", Level::kFail,
       "the web server wants credentials, and none are configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::NtlmServerOptions serverOptions;
    serverOptions.mode = c.mode;
    // The Basic cases sign in as plain alice, while the NTLM ones use CORP\alice, so the server's
    // domain is emptied for Basic.
    if (c.mode == support::NtlmMode::kBasic) serverOptions.domain.clear();
    support::NtlmServer server(serverOptions);
    // Takes the ChatGPT call so that it stays local. Its finding is not looked at in this test.
    support::HttpStandIn gpt([](const support::RecordedRequest&) {
      return support::StandInAnswer{404, "{}"};
    });
    // With svwrCGIURL left out, the viewer's URL comes from the webhook's directory on the same
    // server, which is why both modules are expected to show the same detail.
    WriteConfig(Base() + c.credentials +
                "nodeWebhookURL=" + server.Url("/scripts/vcor/vcmeethook.exe") + "\n");
    Report report = CheckOnline(gpt.Url("/"));
    EXPECT_TRUE(HasFinding(report, c.level, "webhook", c.detail));
    EXPECT_TRUE(HasFinding(report, c.level, "viewer module", c.detail));
    std::string text = Text(report);
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
    EXPECT_THAT(text, Not(HasSubstr("wrong-one")));
    // NTLM takes several requests for one call, so each exchange is examined: the steps of the
    // handshake must also be GETs without a body.
    for (const auto& exchange : server.Exchanges()) {
      EXPECT_EQ(exchange.method, "GET");
      EXPECT_EQ(exchange.body, "");
    }
    // Runs for the NTLM cases with credentials, the wrong password included: the user name must
    // have reached the server even where it was then refused. The case without credentials has no
    // name to look for.
    if (c.mode != support::NtlmMode::kBasic && !c.credentials.empty()) {
      bool authenticated = false;
      for (const auto& exchange : server.Exchanges())
        authenticated = authenticated || exchange.authenticateUser == "alice";
      EXPECT_TRUE(authenticated);
    }
  }
}

TEST_F(CheckTest, OnlineTheChatGptHostIsReachedThroughTheConfiguredProxy) {
  support::ProxyServer proxy;
  support::HttpStandIn gpt([](const support::RecordedRequest&) {
    return support::StandInAnswer{404, "{}"};
  });
  // Gives the module calls a local server to answer them, as the default URL would point at
  // whatever runs on localhost.
  support::WebhookStandIn webhook;
  WriteConfig(Base() + "nodeWebhookURL=" + webhook.Url() +
              "\ngptProxyServerName=127.0.0.1\ngptProxyServerPort=" + std::to_string(proxy.Port()) +
              "\ngptProxyServerAuthUser=u\ngptProxyServerAuthPassword=proxy-secret\n");
  // The full API path is used, and the 404 it gets still counts as ok, because the question is
  // whether the host can be reached through the proxy.
  Report report = CheckOnline(gpt.Url("/v1/chat/completions"));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "ChatGPT endpoint",
                         "GET " + gpt.Url("/v1/chat/completions") +
                             " through the proxy http://127.0.0.1:" + std::to_string(proxy.Port()) +
                             ": answered HTTP 404"));
  ASSERT_FALSE(proxy.Requests().empty());
  // A client sends a plain HTTP proxy the absolute URL as its target, so this match shows that the
  // request went by way of the proxy and not directly.
  EXPECT_EQ(proxy.Requests()[0].target, gpt.Url("/v1/chat/completions"));
  EXPECT_THAT(Text(report), Not(HasSubstr("proxy-secret")));
}

// Secrets are named, never shown: not their values, not a value under a
// mistyped key, not a line that start-up skips.
TEST_F(CheckTest, NothingPrintedHoldsASecret) {
  WriteConfig(Base() +
              "nodeBasicUser=alice\nnodeBasicPassword=Secret-1\nnodeNTLMPassword=Secret-2\n"
              "gptProxyServerAuthPassword=Secret-3\nnodeTurnCredential=Secret-4\n"
              "nodeDiagnosticAction=Secret-5\nnodeBasicPasswd=Secret-6\nSecret-7\n"
              "nodeNTLMPassword =Secret-8\nnodeBasicPassword=Secret-9 Secret-10\n"
              "nodeTurnUser=turn-user\nnodeRedisURL=redis://:Secret-11@127.0.0.1:1/0\n");
  // Run online so that the messages of failed calls are searched too, among them those about the
  // Redis URL with its password.
  Report report = CheckOnline("http://127.0.0.1:1/");
  std::string text = Text(report);
  // The bound must grow with the number of secrets above. Searching for Secret-1 also catches
  // Secret-10 and Secret-11, as it is the beginning of both.
  for (int i = 1; i <= 11; ++i)
    EXPECT_THAT(text, Not(HasSubstr("Secret-" + std::to_string(i)))) << text;
  EXPECT_TRUE(HasFinding(report, Level::kFail, "nodeBasicPasswd",
                         "unknown key (line 9), did you mean nodeBasicPassword?"));
  EXPECT_TRUE(HasFinding(report, Level::kFail, "line 10", "no \"=\" in it"));
  EXPECT_TRUE(HasFinding(report, Level::kFail, "line 11",
                         "white space between the key nodeNTLMPassword and \"=\""));
  EXPECT_TRUE(HasFinding(report, Level::kFail, "nodeBasicPassword",
                         "line 12: text after the value is not read"));
}

TEST_F(CheckTest, OnlineRedisIsAskedWithThePasswordOfTheUrl) {
  support::RedisServer redis({"--requirepass", "pw-1"});
  // Shared by the configuration and the expected text, so the two differ only in the password,
  // which the report shows as ***.
  std::string at = "127.0.0.1:" + std::to_string(redis.Port()) + "/0";
  WriteConfig(Base() + "nodeRedisURL=redis://:pw-1@" + at + "\n");
  Report report = CheckOnline("http://127.0.0.1:1/");
  EXPECT_TRUE(HasFinding(report, Level::kOk, "nodeRedisURL",
                         "a node of the cluster that shares redis://:***@" + at));
  EXPECT_TRUE(HasFinding(report, Level::kOk, "Redis", "redis://:***@" + at + " answers PING"))
      << Text(report);
  // The server is up and reachable, so the failure must be put down to the refused password and
  // not to the connection.
  WriteConfig(Base() + "nodeRedisURL=redis://:wrong@" + at + "\n");
  report = CheckOnline("http://127.0.0.1:1/");
  EXPECT_TRUE(HasFinding(report, Level::kFail, "Redis", "AUTH refused")) << Text(report);
}

// Covers a difference in case alone, one missing letter, and a word too far from any key. The last
// gives an empty string, which callers must take as "no suggestion".
TEST(NearestKnownKeyTest, CaseAndSmallTyposFindTheKeyFarOnesNothing) {
  EXPECT_EQ(check::NearestKnownKey("NODEPORT"), "nodePort");
  EXPECT_EQ(check::NearestKnownKey("nodePrt"), "nodePort");
  EXPECT_EQ(check::NearestKnownKey("logdir"), "LogDir");
  EXPECT_EQ(check::NearestKnownKey("gptHTTPTimout"), "gptHTTPTimeout");
  EXPECT_EQ(check::NearestKnownKey("configPath"), "");  // start-up's own key is never suggested
  EXPECT_EQ(check::NearestKnownKey("somethingElse"), "");
}

}  // namespace
