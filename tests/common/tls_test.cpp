// TLS set-up: the three modes, the CA pool, the key check with the TLS
// library's error text, and the contexts for serving (ALPN) and for
// calling the product's web server (roots, host name, client certificate).
#include "common/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "config/tls_settings.hpp"
#include "slow_server.hpp"

namespace common::tls {
namespace {

namespace key = config::key;
using config::GetTLSConfig;

// GetTLSConfig takes no arguments and reads the shared settings store, so the store is emptied on
// both sides of a test. A certificate path left behind would change the mode that the next test
// sees.
class TlsSetupTest : public ::testing::Test {
 protected:
  void SetUp() override { config::Store().Clear(); }
  void TearDown() override { config::Store().Clear(); }
  // An empty argument leaves its setting unset instead of storing an empty string, so the tables
  // can write "" for "not configured". The method only adds: values from an earlier call stay,
  // which is why tests that configure twice call SetUp in between.
  void Configure(std::string cert, std::string keyFile, std::string ca) {
    if (!cert.empty()) config::Store().Set(key::kNodeSSLCert, cert);
    if (!keyFile.empty()) config::Store().Set(key::kNodeSSLKey, keyFile);
    if (!ca.empty()) config::Store().Set(key::kNodeSSLCa, ca);
  }
  const support::TestCertificates& certs_ = support::Certificates();
};

// Certificate and key must both be set before TLS is on. One alone, or a CA alone, is not an error
// but plain "Non-SSL" with an ok status and no configuration.
TEST_F(TlsSetupTest, ModesFollowTheSettings) {
  struct Case {
    std::string cert, keyFile, ca;
    std::string mode;
    bool config;
    // Compared only when a configuration exists, so the 0 in the "Non-SSL" rows is not checked.
    size_t roots;
  };
  const auto& c = certs_;
  for (const Case& k : {
           Case{c.serverCertFile, "", "", "Non-SSL", false, 0},
           Case{"", c.serverKeyFile, "", "Non-SSL", false, 0},
           Case{"", "", c.caFile, "Non-SSL", false, 0},
           Case{c.serverCertFile, c.serverKeyFile, "", "SSL", true, 0},
           Case{c.serverCertFile, c.serverKeyFile, c.caFile, "SSL_with_CA", true, 1},
       }) {
    // The framework calls SetUp once per test, not once per row. Without this call the second row
    // would add its key to the first row's certificate and come out as "SSL" instead of "Non-SSL".
    SetUp();
    Configure(k.cert, k.keyFile, k.ca);
    TlsSetup setup = GetTLSConfig();
    EXPECT_TRUE(setup.status.ok()) << setup.status.error().text;
    EXPECT_EQ(setup.mode, k.mode);
    EXPECT_EQ(setup.config != nullptr, k.config);
    if (setup.config) {
      EXPECT_EQ(setup.config->caCertificatesPem.size(), k.roots);
    }
  }
}

// A CA file that opens but holds no certificate fails the whole set-up instead of falling back to
// "SSL". The mode is still reported, so a caller must look at the status, not at the mode, to
// learn whether TLS is usable.
TEST_F(TlsSetupTest, CaFileWithoutCertificateFailsToAppend) {
  Configure(certs_.serverCertFile, certs_.serverKeyFile, certs_.emptyFile);
  TlsSetup setup = GetTLSConfig();
  ASSERT_FALSE(setup.status.ok());
  EXPECT_EQ(setup.status.error().text, "failed to append CA");
  EXPECT_EQ(setup.mode, "SSL_with_CA");
  EXPECT_EQ(setup.config, nullptr);
}

TEST_F(TlsSetupTest, KeyOfAnotherCertificateIsTheLibrarysMismatchError) {
  // Run without and with a CA, since the two modes must both check the key against the
  // certificate.
  for (std::string ca : {std::string(), certs_.caFile}) {
    SetUp();
    Configure(certs_.serverCertFile, certs_.otherKeyFile, ca);
    TlsSetup setup = GetTLSConfig();
    ASSERT_FALSE(setup.status.ok());
    EXPECT_EQ(setup.mode, ca.empty() ? "SSL" : "SSL_with_CA");
    EXPECT_EQ(setup.config, nullptr) << "never a configuration, never plain HTTP";
    // OpenSSL's own text, e.g. "error:05800074:x509 certificate routines::key values mismatch".
    EXPECT_NE(setup.status.error().text.find("key values mismatch"), std::string::npos)
        << setup.status.error().text;
  }
}

TEST_F(TlsSetupTest, UnreadableOrForeignFilesAreErrors) {
  Configure(certs_.dir + "/missing.pem", certs_.serverKeyFile, "");
  TlsSetup missing = GetTLSConfig();
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error().text,
            "open " + certs_.dir + "/missing.pem: No such file or directory");

  SetUp();
  // This file exists and opens, so the failure comes from PEM parsing. Only "no start line" is
  // looked for, because the codes around it in the library's text can differ between OpenSSL
  // versions.
  Configure(certs_.emptyFile, certs_.serverKeyFile, "");
  TlsSetup noPem = GetTLSConfig();
  ASSERT_FALSE(noPem.status.ok());
  EXPECT_NE(noPem.status.error().text.find("no start line"), std::string::npos)
      << noPem.status.error().text;

  SetUp();
  // Certificate and key are a good pair here, so the CA path is the only thing left that can fail.
  Configure(certs_.serverCertFile, certs_.serverKeyFile, certs_.dir + "/missing-ca.pem");
  TlsSetup noCa = GetTLSConfig();
  ASSERT_FALSE(noCa.status.ok());
  EXPECT_EQ(noCa.status.error().text,
            "open " + certs_.dir + "/missing-ca.pem: No such file or directory");
}

// The server's key, encrypted with a passphrase, in a file of its own.
std::string EncryptedKeyFile(const support::TestCertificates& certs) {
  std::ifstream in(certs.serverKeyFile);
  std::stringstream pem;
  pem << in.rdbuf();
  std::string text = pem.str();
  // The memory BIO reads straight from text without copying it, so text must stay alive and
  // unchanged until BIO_free.
  BIO* plain = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(plain, nullptr, nullptr, nullptr);
  BIO_free(plain);
  std::string path = certs.dir + "/encrypted-key.pem";
  BIO* out = BIO_new_file(path.c_str(), "w");
  char passphrase[] = "secret";
  // The 6 is the length of "secret" without its terminating zero. As the passphrase is passed
  // directly, no callback is needed and both last arguments are null.
  PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), passphrase, 6, nullptr, nullptr);
  // Freeing the file BIO flushes and closes the file, so it has to happen before anyone reads the
  // returned path.
  BIO_free(out);
  EVP_PKEY_free(key);
  return path;
}

// An encrypted key fails to load; nothing asks for its passphrase on the
// terminal, where a console start would wait. The set-up runs in a child
// whose controlling terminal is a pseudo-terminal read here: a prompt
// shows on it, and the child's answer is its error text.
TEST_F(TlsSetupTest, EncryptedKeyFailsWithoutAskingForAPassphrase) {
  // Written before the fork, so both rounds read the same finished file.
  const std::string keyFile = EncryptedKeyFile(certs_);
  for (std::string ca : {std::string(), certs_.caFile}) {
    int master = -1;
    // OpenSSL's default prompt opens the controlling terminal itself, so redirecting the standard
    // streams alone would not catch it. forkpty gives the child a new terminal for both, and the
    // parent reads it all through master.
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
      // This fills the child's own copy of the store. The parent's copy stays empty, so the rounds
      // need no SetUp between them.
      Configure(certs_.serverCertFile, keyFile, ca);
      TlsSetup setup = GetTLSConfig();
      std::string report = setup.status.ok() ? "loaded" : "error: " + setup.status.error().text;
      report += "\n";
      (void)!write(STDOUT_FILENO, report.data(), report.size());
      // _exit skips the exit handlers and stream buffers inherited from the test runner, which
      // would otherwise run or be flushed a second time. Status 0 means that no configuration came
      // back.
      _exit(setup.config == nullptr ? 0 : 1);
    }
    std::string seen;
    bool prompted = false;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;  // a bound, so a stuck child can't hang the suite
      char buffer[512];
      ssize_t n = read(master, buffer, sizeof buffer);
      // On Linux, reading the master side fails with EIO once the child's side is closed, so -1 is
      // a normal end here as well as 0.
      if (n <= 0) break;  // the child has ended
      // Text is collected before searching, so a prompt split over two reads is still found.
      seen.append(buffer, static_cast<size_t>(n));
      if (seen.find("pass phrase") != std::string::npos) {
        prompted = true;
        break;
      }
    }
    // A child that prompts is waiting for input that never comes, and waitpid below would wait
    // with it. The kill also makes WIFEXITED false.
    if (prompted) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Closed only after the child is reaped, because closing the master hangs up the terminal and
    // could end the child by SIGHUP.
    close(master);
    EXPECT_FALSE(prompted) << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_NE(seen.find("error: "), std::string::npos) << seen;
    EXPECT_EQ(seen.find("loaded"), std::string::npos) << seen;
  }
}

// A handshake between two contexts over an in-memory BIO pair.
struct Handshake {
  bool ok = false;
  std::string serverAlpn, clientAlpn;
  bool clientSentCertificate = false;
};

// Runs both ends in one thread by stepping the client and the server in turn. What one end writes
// to its half of the BIO pair is what the other reads, so no socket is needed.
Handshake Shake(SSL_CTX* server, SSL_CTX* client, const std::string& host,
                const std::vector<std::string>& offered, bool requestClientCertificate) {
  SSL* s = SSL_new(server);
  SSL* c = SSL_new(client);
  // SSL_VERIFY_PEER makes the server ask for a certificate, and the callback accepts any chain.
  // The outcome then shows only whether the client sent one, not whether the server trusts it.
  if (requestClientCertificate)
    SSL_set_verify(s, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  BIO *sb = nullptr, *cb = nullptr;
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  // The one BIO serves for reading and writing, and the SSL object takes it over. SSL_free
  // releases it later, so there is no BIO_free here.
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  // Must come before the first handshake step, since that step already builds the client's hello.
  // EXPECT is used because ASSERT can't stand in a function that returns a value.
  EXPECT_TRUE(PrepareClientConnection(c, host).ok());
  if (!offered.empty()) {
    std::string wire;
    // ALPN wants each name behind a single length byte: {"h2", "http/1.1"} becomes 2, "h2", 8,
    // "http/1.1", 12 bytes in all.
    for (const auto& p : offered) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  Handshake h;
  for (int i = 0; i < 50; ++i) {
    int rc = SSL_do_handshake(c);
    int rs = SSL_do_handshake(s);
    // Both ends must be done. In TLS 1.3 the client can finish while the server still has the
    // client's last messages to read.
    if (rc == 1 && rs == 1) {
      h.ok = true;
      break;
    }
    int ec = SSL_get_error(c, rc), es = SSL_get_error(s, rs);
    // An end that has finished counts as waiting, since the other may need more rounds. Any other
    // error, such as a refused certificate, ends the loop with ok still false.
    bool cWaits = rc == 1 || ec == SSL_ERROR_WANT_READ || ec == SSL_ERROR_WANT_WRITE;
    bool sWaits = rs == 1 || es == SSL_ERROR_WANT_READ || es == SSL_ERROR_WANT_WRITE;
    if (!cWaits || !sWaits) break;
  }
  // A failed handshake leaves entries in the thread's error queue, and SSL_get_error looks at that
  // queue, so leftovers could spoil the next Shake.
  ERR_clear_error();
  if (h.ok) {
    h.serverAlpn = NegotiatedAlpn(s);
    h.clientAlpn = NegotiatedAlpn(c);
    // get1 hands over a reference that has to be freed; X509_free accepts null when no certificate
    // came.
    X509* peer = SSL_get1_peer_certificate(s);
    h.clientSentCertificate = peer != nullptr;
    X509_free(peer);
  }
  SSL_free(s);
  SSL_free(c);
  return h;
}

TEST_F(TlsSetupTest, ServerContextSelectsAlpnAndClientContextVerifiesThePeer) {
  auto serverConfig = LoadKeyPair(certs_.serverCertFile, certs_.serverKeyFile);
  ASSERT_TRUE(serverConfig.ok()) << serverConfig.error().text;
  auto server = MakeServerContext(*serverConfig);
  ASSERT_TRUE(server.ok()) << server.error().text;

  auto clientConfig =
      combineCertificates(certs_.clientCertFile, certs_.clientKeyFile, certs_.caFile);
  ASSERT_TRUE(clientConfig.ok()) << clientConfig.error().text;
  auto client = MakeClientContext(&*clientConfig);
  ASSERT_TRUE(client.ok()) << client.error().text;
  SSL_CTX* s = (*server)->native_handle();
  SSL_CTX* c = (*client)->native_handle();

  Handshake h2 = Shake(s, c, "localhost", {"h2", "http/1.1"}, false);
  ASSERT_TRUE(h2.ok);
  EXPECT_EQ(h2.serverAlpn, "h2");
  EXPECT_EQ(h2.clientAlpn, "h2");
  EXPECT_FALSE(h2.clientSentCertificate) << "the listener requests no client certificate";

  Handshake h1 = Shake(s, c, "127.0.0.1", {"http/1.1"}, false);
  ASSERT_TRUE(h1.ok);
  EXPECT_EQ(h1.serverAlpn, "http/1.1");

  Handshake none = Shake(s, c, "localhost", {}, false);
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.serverAlpn, "");

  // The client offers its own chain when the peer asks for one.
  Handshake withCert = Shake(s, c, "localhost", {}, true);
  ASSERT_TRUE(withCert.ok);
  EXPECT_TRUE(withCert.clientSentCertificate);

  // Host name and roots are checked.
  EXPECT_FALSE(Shake(s, c, "example.com", {}, false).ok);
  // Only the roots differ from the first client, so a refusal can only come from the CA.
  auto otherRoots =
      combineCertificates(certs_.clientCertFile, certs_.clientKeyFile, certs_.otherCaFile);
  ASSERT_TRUE(otherRoots.ok());
  auto strict = MakeClientContext(&*otherRoots);
  ASSERT_TRUE(strict.ok());
  EXPECT_FALSE(Shake(s, (*strict)->native_handle(), "localhost", {}, false).ok);
  // Without a configuration: the system's roots, which do not hold the test CA.
  auto system = MakeClientContext(nullptr);
  ASSERT_TRUE(system.ok());
  EXPECT_FALSE(Shake(s, (*system)->native_handle(), "localhost", {}, false).ok);
}

}  // namespace
}  // namespace common::tls
