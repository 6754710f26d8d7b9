// The tidewire binary: `tidewire check` as an operator runs it, and a
// renewed certificate taken on SIGHUP by a serving process without closing
// a connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "binary.hpp"
#include "cert_maker.hpp"
#include "raw_socket.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_tidewire::Installation;
using testing_tidewire::Outcome;

// Drives the real program through an Installation and judges it from outside, by TLS handshakes,
// HTTP answers, log files and exit statuses. The tests write a configuration with the fixture's
// port, start or run the program, and poll with WaitFor, because the effect of a start or a signal
// shows only some time later. The reload test holds one TlsClient open across both SIGHUPs and
// opens a fresh one after each, so that old connections and new handshakes can be compared.
// Describe supplies the text printed when an assertion on an Outcome fails.
std::string Describe(const Outcome& o) {
  return "status " + std::to_string(o.status) + "\nstdout:\n" + o.out + "\nstderr:\n" + o.err;
}

// A file that cannot be opened reads as "", so a poll on a log that does not exist yet simply
// finds no match and tries again.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The condition is tested once more after the deadline, so one that comes true during the last
// sleep still counts. It runs on the calling thread, so a slow condition can overrun the limit.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A blocking TLS client on 127.0.0.1 (HTTP/1.1 by ALPN) that accepts any
// certificate and tells which one the server presented.
class TlsClient {
 public:
  explicit TlsClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With 20 s limits on the socket a silent server makes the handshake or a read fail instead of
    // hanging the test.
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When the connect fails, ctx_ and ssl_ stay null and connected_ stays false. The destructor
    // and the other methods allow for that, which lets a test build clients in a loop until the
    // server listens.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    // ALPN wants each protocol name preceded by its length: the byte 8, then the 8 characters of
    // "http/1.1". The array also holds the terminating NUL, 10 bytes in all, so 9 are passed.
    static const unsigned char kAlpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl_, kAlpn, sizeof kAlpn - 1);
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
    // A failed handshake leaves entries in this thread's OpenSSL error queue; they are dropped so
    // that they cannot be taken for errors of a later client.
    ERR_clear_error();
  }
  ~TlsClient() {
    // SSL_set_fd does not hand over the descriptor, so freeing ssl_ leaves the socket open and it
    // is closed separately.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }

  // The common name of the certificate the server presented.
  std::string PeerName() const {
    if (!connected_) return {};
    // The get1 form returns a reference of its own, hence the X509_free below.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
    X509_free(cert);
    return name;
  }

  // One GET on this connection; the answer's status line ("" when none).
  std::string Get(const std::string& path) {
    if (!connected_) return {};
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return {};
    std::string in;
    std::size_t headEnd;
    char buffer[4096];
    // The blank line may be split between two reads, so the whole text is searched again after
    // each one.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) return {};
      in.append(buffer, static_cast<std::size_t>(n));
    }
    // Without a Content-Length header this stays 0 and the answer is taken to end with its head.
    std::size_t length = 0;
    std::string head = in.substr(0, headEnd);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    // Lowercasing keeps every position, so an offset found in `lower` is valid in `head`; 15 is
    // the length of "content-length:", and stoul skips the space after it.
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 15));
    // The body is read to its end so that the next Get on this connection starts at a new status
    // line. With headEnd 100 and length 20, reading goes on until 124 bytes are in.
    while (in.size() < headEnd + 4 + length) {
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) return {};
      in.append(buffer, static_cast<std::size_t>(n));
    }
    return head.substr(0, head.find("\r\n"));
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

class CheckAndReloadTest : public ::testing::Test {
 protected:
  CheckAndReloadTest() {
    fs::create_directories(app_.root() + "/certs");
    port_ = testsupport::FreePort();
  }
  std::string CertFile() const { return app_.root() + "/certs/server.pem"; }
  std::string KeyFile() const { return app_.root() + "/certs/server.key"; }
  std::string Log(const std::string& name) const {
    return ReadFile(app_.root() + "/bin/log/" + name);
  }
  // Replaces a file at once, as a renewal tool does (the server never sees
  // half a file).
  void Replace(const std::string& path, const std::string& text) const {
    // The temporary file lies in the same directory, so the rename stays within one file system,
    // where it replaces the target atomically.
    support::WriteText(path + ".new", text);
    fs::rename(path + ".new", path);
  }
  // These are two separate renames, so for a moment the new certificate stands beside the old key.
  // Signal the server only after this returns.
  void InstallPair(const support::MadeCertificate& pair) const {
    Replace(CertFile(), pair.certificatePem);
    Replace(KeyFile(), pair.keyPem);
  }
  static support::MadeCertificate Made(const std::string& name) {
    support::CertificateFields fields;
    fields.commonName = name;
    fields.altNames = {"IP:127.0.0.1"};
    return support::MakeCertificate(fields);
  }

  Installation app_;
  int port_ = 0;
};

TEST_F(CheckAndReloadTest, ANewPairIsTakenOnSighupWithoutClosingAConnectionAndABrokenOneIsNot) {
  support::MadeCertificate first = Made("first.example"), second = Made("second.example");
  InstallPair(first);
  app_.WriteConfig("nodePort=" + std::to_string(port_) + "\nnodeSSLCert=" + CertFile() +
                   "\nnodeSSLKey=" + KeyFile() + "\nnodeIceHostDomain=example.com\n");
  app_.Start({});
  // What follows << is evaluated only when the assertion fails, so Wait is not called on a server
  // that is meant to go on running.
  ASSERT_TRUE(app_.WaitUntilWaitingForSignals()) << Describe(app_.Wait());
  std::unique_ptr<TlsClient> before;
  // A TlsClient tries only once, in its constructor, so each round makes a new one. The one that
  // succeeds stays in `before` for the rest of the test.
  ASSERT_TRUE(WaitFor([&] {
    before = std::make_unique<TlsClient>(port_);
    return before->connected();
  })) << Describe(app_.Wait());
  EXPECT_EQ(before->PeerName(), "first.example");
  EXPECT_THAT(before->Get("/"), StartsWith("HTTP/1.1 "));

  // Renewed: new handshakes get the new certificate; the connection made
  // before stays open and goes on working.
  InstallPair(second);
  app_.Signal(SIGHUP);
  // The signal is handled asynchronously; a handshake made before this line is logged could still
  // get the first certificate.
  ASSERT_TRUE(WaitFor([&] {
    return Log("rserver.log").find("Certificate reloaded") != std::string::npos;
  })) << Log("rserver.log")
      << Log("error.log");
  EXPECT_THAT(Log("rserver.log"), HasSubstr("Certificate reloaded: new TLS handshakes use " +
                                            CertFile() + " (CN=second.example, valid until "));
  TlsClient after(port_);
  ASSERT_TRUE(after.connected());
  EXPECT_EQ(after.PeerName(), "second.example");
  EXPECT_THAT(before->Get("/"), StartsWith("HTTP/1.1 "));
  // PeerName reads the certificate kept from this connection's own handshake, so it still names
  // the first one.
  EXPECT_EQ(before->PeerName(), "first.example");

  // A pair that fails to load (a key of another certificate): logged, and
  // the certificate in use stays.
  Replace(KeyFile(), first.keyPem);
  app_.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] {
    return Log("error.log").find("Certificate reload failed") != std::string::npos;
  })) << Log("error.log");
  EXPECT_THAT(Log("error.log"),
              HasSubstr("Certificate reload failed, the previous certificate stays in use: "));
  // Only a new handshake shows which pair the server now holds; the open connections would work
  // either way.
  TlsClient broken(port_);
  ASSERT_TRUE(broken.connected());
  EXPECT_EQ(broken.PeerName(), "second.example");
  EXPECT_THAT(before->Get("/"), StartsWith("HTTP/1.1 "));
  EXPECT_THAT(after.Get("/"), StartsWith("HTTP/1.1 "));

  app_.Signal(SIGTERM);
  Outcome o = app_.Wait();
  EXPECT_EQ(o.status, 0) << Describe(o);
}

TEST_F(CheckAndReloadTest, AReloadOfAPlainServerSaysThereIsNothingToDoAndServesOn) {
  app_.WriteConfig("nodePort=" + std::to_string(port_) + "\n");
  app_.Start({});
  ASSERT_TRUE(app_.WaitUntilWaitingForSignals()) << Describe(app_.Wait());
  // Without nodeSSLCert the port speaks plain HTTP, so a status line, not a TlsClient, shows that
  // it is serving.
  ASSERT_TRUE(WaitFor([&] { return !testsupport::StatusLine(port_).empty(); }));
  app_.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] {
    return Log("rserver.log").find("Certificate reload: nothing to do") != std::string::npos;
  })) << Log("rserver.log");
  EXPECT_THAT(testsupport::StatusLine(port_), StartsWith("HTTP/1.1 "));
  app_.Signal(SIGTERM);
  Outcome o = app_.Wait();
  EXPECT_EQ(o.status, 0) << Describe(o);
}

TEST_F(CheckAndReloadTest, CheckReportsWithoutWritingAFileAndEndsWithItsStatus) {
  InstallPair(Made("localhost"));
  app_.WriteConfig("nodePort=" + std::to_string(port_) + "\nnodeSSLCert=" + CertFile() +
                   "\nnodeSSLKey=" + KeyFile() + "\nnodeIceHostDomain=example.com\n");
  // The snapshot is taken after the certificate, key and configuration are written, so any
  // difference later comes from the check itself.
  auto before = app_.Tree();
  Outcome o = app_.Run({"check"});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.err, "");
  // The 4 settings are nodePort, nodeSSLCert, nodeSSLKey and nodeIceHostDomain. The expected path
  // is normalised because the report prints it that way.
  EXPECT_THAT(o.out,
              HasSubstr("ok   configuration: " +
                        fs::path(app_.root() + "/data/rserver.conf").lexically_normal().string() +
                        ": 4 settings\n"));
  EXPECT_THAT(o.out, HasSubstr("ok   nodePort: " + std::to_string(port_) + " is free\n"));
  // A warning alone leaves the exit status at 0, as asserted above.
  EXPECT_THAT(o.out, HasSubstr("warn certificate chain: self-signed"));
  EXPECT_THAT(o.out, HasSubstr("\nok   check: "));
  EXPECT_EQ(app_.Tree(), before);  // no log directory, nothing else

  // With the server running, its port is in use: a warning.
  app_.Start({});
  ASSERT_TRUE(app_.WaitUntilWaitingForSignals()) << Describe(app_.Wait());
  ASSERT_TRUE(WaitFor([&] { return TlsClient(port_).connected(); }));
  Installation checker;  // a second copy, so the running one is left alone
  // The copied text keeps the same port and the absolute paths of the first installation's
  // certificate and key, so the checker meets the port the server holds.
  checker.WriteConfig(ReadFile(app_.root() + "/data/rserver.conf"));
  Outcome running = checker.Run({"check"});
  EXPECT_EQ(running.status, 0) << Describe(running);
  EXPECT_THAT(running.out, HasSubstr("warn nodePort: " + std::to_string(port_) + " is in use"));
  app_.Signal(SIGTERM);
  EXPECT_EQ(app_.Wait().status, 0);

  // A failure: status 1, the line says what and why.
  app_.WriteConfig("nodePort=" + std::to_string(port_) + "\nnodeSSLCert=" + CertFile() +
                   "\nnodeIceHostDomain=example.com\nLogRotateTime=weekly\n");
  o = app_.Run({"check", "-c", app_.root() + "/data/rserver.conf"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_THAT(o.out, HasSubstr("FAIL nodeSSLKey: not set while nodeSSLCert is"));
  EXPECT_THAT(o.out, HasSubstr("FAIL LogRotateTime: [weekly]: invalid rotation time"));
  // The 2 are the missing nodeSSLKey and the bad LogRotateTime: the check goes on after a failure
  // and counts them all. The leading newline ties the match to the start of a line.
  EXPECT_THAT(o.out, HasSubstr("\nFAIL check: 2 failed, "));

  o = app_.Run({"check", "--bogus"});
  // A usage error has its own status, 2, and goes to stderr, while the findings of a check go to
  // stdout with status 0 or 1.
  EXPECT_EQ(o.status, 2) << Describe(o);
  EXPECT_THAT(o.err, HasSubstr("flag provided but not defined: --bogus"));
  EXPECT_THAT(o.err, HasSubstr("Usage: tidewire check"));
}

}  // namespace
