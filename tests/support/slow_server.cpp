/*
 * Serves canned HTTP answers at a chosen pace, over plain TCP or TLS, and generates the
 * certificates for the TLS case. The constructor prepares the TLS context, then starts a
 * LoopbackServer whose handler counts the connection, does the handshake if needed and passes the
 * stream to Serve. Serve loops over the requests of one connection, recording each before it waits
 * and answers. Records are shared with the test's thread under mu_, and the connection counts are
 * atomics. Certificates runs the openssl command on first use and hands out the file paths.
 */
#include "slow_server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "loopback_server.hpp"
#include "temp_dir.hpp"

namespace support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {
// Makes each awaited operation return its error code in a tuple, so a dropped connection is
// handled by a check and not by an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Header names compare without case. The casts matter because std::tolower is undefined for
// negative char values.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
}  // namespace

// Returns the first match; a missing header and an empty one both give "".
std::string SlowRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualsNoCase(n, name)) return v;
  return {};
}

// `server` is declared after `tls` and so is destroyed first, while the context its streams refer
// to still exists.
struct SlowServer::Impl {
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<LoopbackServer> server;
};

namespace {

// Works on a plain socket and on a TLS stream alike. It returns on a read or write error, or after
// answering a request that doesn't keep the connection alive; closing the stream is left to the
// caller.
template <class Stream>
asio::awaitable<void> Serve(Stream& stream, SlowServer* server, const SlowServerOptions& options,
                            std::string clientSubject,
                            const std::function<void(SlowRequest)>& record) {
  // Lives across requests, because a read may take in bytes that belong to the next one.
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Raises Beast's default request limit of 1 MB to 64 MiB, so large uploads are recorded and
    // not refused.
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    if (ec) co_return;
    auto& message = parser.get();
    SlowRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& f : message)
      request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    request.body = message.body();
    request.clientCertificateSubject = clientSubject;
    bool keepAlive = message.keep_alive();
    // Recorded before the delay, so a test can see the request while its answer is still pending.
    record(std::move(request));

    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (options.delay.count() > 0) {
      timer.expires_after(options.delay);
      co_await timer.async_wait(kNoThrow);
    }
    std::string head = "HTTP/1.1 " + std::to_string(options.status) + " Answer\r\n";
    head += "Content-Type: " + options.contentType + "\r\n";
    head += "Content-Length: " + std::to_string(options.body.size()) + "\r\n";
    // HTTP/1.1 connections persist by default, so only closing has to be announced.
    if (!keepAlive) head += "Connection: close\r\n";
    head += "\r\n";
    if (options.trickle.count() <= 0) {
      head += options.body;
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
      if (wec) co_return;
    } else {
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
      if (wec) co_return;
      // At least one chunk, since the count is a divisor below.
      int chunks = std::max(1, options.trickleChunks);
      // Rounds up so that no bytes are left over: the default 11-byte body in 10 chunks gives (11
      // + 9) / 10 = 2 bytes a piece, sent as six writes, the last of one byte. An empty body gives
      // 0, but then the loop doesn't run.
      size_t per = (options.body.size() + chunks - 1) / chunks;
      for (size_t at = 0; at < options.body.size(); at += per) {
        // The wait precedes each piece, so the client holds the head for a while before the first
        // body byte.
        timer.expires_after(options.trickle / chunks);
        co_await timer.async_wait(kNoThrow);
        std::string_view part = std::string_view(options.body).substr(at, per);
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(part), kNoThrow);
        if (cec) co_return;
      }
    }
    if (!keepAlive) co_return;
  }
}

}  // namespace

SlowServer::SlowServer(SlowServerOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  if (!options_.certificateFile.empty()) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(options_.certificateFile);
    impl_->tls->use_private_key_file(options_.keyFile, asio::ssl::context::pem);
    if (!options_.clientCaFile.empty()) {
      impl_->tls->load_verify_file(options_.clientCaFile);
      // verify_peer alone would let a client without a certificate through; the second flag makes
      // that handshake fail.
      impl_->tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  // Handlers may run on several threads when options_.threads is above 1, hence the lock.
  auto record = [this](SlowRequest r) {
    std::lock_guard l(mu_);
    requests_.push_back(std::move(r));
  };
  impl_->server = std::make_unique<LoopbackServer>(
      [this, record](tcp::socket s, int) -> asio::awaitable<void> {
        int now = ++connections_;
        int seen = maxConnections_.load();
        // Raises the maximum without a lock. With now = 3 and seen = 1, another thread storing 2
        // makes the exchange fail and reload seen as 2, and the loop tries again; it ends once 3
        // is stored or a value at least as high is there.
        while (now > seen && !maxConnections_.compare_exchange_weak(seen, now)) {
        }
        std::function<void(SlowRequest)> rec = record;
        if (impl_->tls) {
          asio::ssl::stream<tcp::socket> stream(std::move(s), *impl_->tls);
          auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
          if (!hec) {
            std::string subject;
            // Null when the client sent no certificate, which leaves the subject empty. The call
            // returns a reference of its own, so it is freed below.
            if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
              char line[256];
              X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, line,
                                        sizeof line);
              subject = line;
              X509_free(peer);
            }
            co_await Serve(stream, this, options_, subject, rec);
            co_await stream.async_shutdown(kNoThrow);
          }
        } else {
          co_await Serve(s, this, options_, {}, rec);
          boost::system::error_code ignored;
          // Ends the sending side, so the client reads the end of the stream after the last
          // answer.
          s.shutdown(tcp::socket::shutdown_send, ignored);
        }
        --connections_;
      },
      options_.threads);
  port_ = impl_->server->Port();
}

// The server stops before the records it writes to go.
SlowServer::~SlowServer() {
  // Members are destroyed in reverse order and impl_ is declared before mu_ and requests_, so
  // without this the server would outlive both.
  impl_.reset();
}

std::string SlowServer::Url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::vector<SlowRequest> SlowServer::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

size_t SlowServer::RequestCount() const {
  std::lock_guard l(mu_);
  return requests_.size();
}

namespace {

// The command's output is discarded; a failure shows only as an exception naming the command.
void Run(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The constructor does all the work in order: the CA must exist before `issue` can sign with it.
// The files last as long as `dir`.
struct CertificateDir {
  TempDir dir{"tidewire-certs"};
  TestCertificates certs;
  CertificateDir() {
    std::string d = dir.Path();
    certs.dir = d;
    auto path = [&](const char* name) { return d + "/" + name; };
    // -nodes leaves the keys unencrypted, so they load without a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    certs.caFile = path("ca.pem");
    certs.caKeyFile = path("ca.key");
    Run("openssl req -x509 " + ec + " -keyout " + certs.caKeyFile + " -out " + certs.caFile +
        " -days 2 -subj /CN=tidewire-test-ca -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    // Makes a key and a signing request, then has the CA sign it. The extensions go in through a
    // file at the signing step, as openssl x509 doesn't copy them from a request by default.
    auto issue = [&](const std::string& name, const std::string& cn, const std::string& ext,
                     std::string& certFile, std::string& keyFile) {
      keyFile = path((name + ".key").c_str());
      certFile = path((name + ".pem").c_str());
      std::string csr = path((name + ".csr").c_str());
      std::string extFile = path((name + ".ext").c_str());
      std::ofstream(extFile) << ext;
      Run("openssl req " + ec + " -keyout " + keyFile + " -out " + csr + " -subj /CN=" + cn);
      Run("openssl x509 -req -in " + csr + " -CA " + certs.caFile + " -CAkey " + certs.caKeyFile +
          " -CAcreateserial -out " + certFile + " -days 2 -extfile " + extFile);
    };
    issue("server", "localhost",
          "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
          "extendedKeyUsage=serverAuth\n",
          certs.serverCertFile, certs.serverKeyFile);
    // With serverAuth and the loopback names it can also be presented by a server.
    issue("client", "tidewire-client",
          "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth,serverAuth\n"
          "subjectAltName=IP:127.0.0.1,DNS:localhost\n",
          certs.clientCertFile, certs.clientKeyFile);
    certs.otherCaFile = path("other-ca.pem");
    std::string otherCaKey = path("other-ca.key");
    Run("openssl req -x509 " + ec + " -keyout " + otherCaKey + " -out " + certs.otherCaFile +
        " -days 2 -subj /CN=tidewire-other-ca");
    certs.otherKeyFile = path("other.key");
    Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " +
        certs.otherKeyFile);
    // The file exists and can be read, which makes it a different failure from a missing path.
    certs.emptyFile = path("empty.pem");
    std::ofstream(certs.emptyFile) << "no certificate here\n";
  }
};

}  // namespace

const TestCertificates& Certificates() {
  // Built on the first call, with concurrent callers waiting for it. If an openssl command fails
  // the exception reaches the caller, and the next call tries again.
  static CertificateDir dir;
  return dir.certs;
}

}  // namespace support
