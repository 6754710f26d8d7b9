/*
 * Turns PEM files into a checked TlsConfig, and that into OpenSSL contexts for serving and for
 * calling. GetTLSConfig picks the mode from the paths and loads through LoadKeyPair or
 * combineCertificates; MakeServerContext and MakeClientContext later parse the stored PEM texts
 * again without going back to the files. OpenSSL keeps its errors in a queue per thread, so stale
 * entries are cleared before work whose errors are reported, and LastLibraryError empties the
 * queue. PrepareClientConnection has to run on each client connection before its handshake,
 * because the client context checks the peer's chain but not its name.
 */
#include "common/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace common::tls {
namespace {

// Deleters for the pointer aliases below, so that every early return releases the OpenSSL objects.
// unique_ptr does not call them for null.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before the string work below can change errno. The stream library need not set it, so
    // zero falls back to ENOENT and the error never carries a success code.
    int err = errno;
    std::error_code code(err ? err : ENOENT, std::generic_category());
    return Error("open " + path + ": " + code.message(), code);
  }
  std::ostringstream out;
  out << in.rdbuf();
  // Only a read failure counts. An empty file sets the fail bit of `out`, not the bad bit of `in`,
  // and so comes back as empty text.
  if (in.bad()) {
    std::error_code code(EIO, std::generic_category());
    return Error("read " + path + ": " + code.message(), code);
  }
  return out.str();
}

// The BIO reads the caller's bytes in place, so `text` must outlive it and stay unchanged.
BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The passphrase callback for private keys: an encrypted key can't be used,
// since nobody is there to give its passphrase. Without it the library asks
// on the terminal and a console start waits for an answer; with it the key
// fails to load with the library's error.
int RefusePassphrase(char*, int, int, void*) {
  return -1;
}

PkeyPtr ReadPrivateKey(const std::string& pem) {
  BioPtr in = MemoryBio(pem);
  return PkeyPtr(PEM_read_bio_PrivateKey(in.get(), nullptr, RefusePassphrase, nullptr));
}

std::string ToPem(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  // `data` points into memory that the BIO owns, so the bytes are copied into the string before
  // `out` is destroyed.
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Every CERTIFICATE block of the text, each re-encoded as its own PEM;
// blocks that do not parse or are of another kind are skipped.
std::vector<std::string> CertificateBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  BioPtr in = MemoryBio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the input and a block with damaged PEM framing both end the scan here; the
    // certificates collected so far are kept.
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, PEM_STRING_X509) == 0) {
      // d2i_X509 moves the pointer it is given, so it gets a copy and `data` keeps the address
      // that must be freed.
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert) blocks.push_back(ToPem(cert.get()));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of input shows as "no start line"
  return blocks;
}

// Checks that the chain and the key parse and that the key belongs to the
// first certificate, with the library's error texts.
Status CheckKeyPair(const std::string& certificatePem, const std::string& keyPem) {
  // An error left by an earlier call on this thread would otherwise be taken for the result of the
  // chain loop below.
  ERR_clear_error();
  // A scratch context, there to let the library match the key against the certificate; it is freed
  // on return.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  if (!ctx) return Error(LastLibraryError("tls: cannot create context"));
  BioPtr certIn = MemoryBio(certificatePem);
  X509Ptr leaf(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  if (!leaf)
    return Error(LastLibraryError("tls: failed to find any PEM data in certificate input"));
  for (;;) {
    // The further certificates are parsed just to check them and dropped at once; UseIdentity
    // reads them again from the text.
    X509Ptr extra(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
    if (!extra) break;
  }
  // The loop stops at the end of the text as well as at a damaged certificate, and the last error
  // tells the two apart: "no start line" means that nothing more follows, anything else fails the
  // load.
  unsigned long err = ERR_peek_last_error();
  if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
    ERR_clear_error();  // the normal end of the chain
  } else if (err != 0) {
    return Error(LastLibraryError("tls: bad certificate chain"));
  }
  PkeyPtr key = ReadPrivateKey(keyPem);
  if (!key) return Error(LastLibraryError("tls: failed to find any PEM data in key input"));
  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Error(LastLibraryError("tls: private key does not match public key"));
  }
  ERR_clear_error();
  return Ok();
}

// Puts the identity of a TlsConfig into a server or client context: the first certificate as its
// own, the rest as the chain sent along, then the key. The certificate goes in before the key so
// that the final check has both to compare.
Status UseIdentity(SSL_CTX* ctx, const TlsConfig& config) {
  ERR_clear_error();
  BioPtr certIn = MemoryBio(config.certificatePem);
  X509Ptr leaf(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
    return Error(LastLibraryError("tls: cannot use certificate"));
  // The chain is built by appending, so it starts from an empty one.
  SSL_CTX_clear_chain_certs(ctx);
  for (;;) {
    // A raw pointer, because the context becomes the owner below; a unique_ptr would free the
    // certificate a second time.
    X509* extra = PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr);
    if (!extra) break;
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {  // takes ownership on success
      X509_free(extra);
      return Error(LastLibraryError("tls: cannot use certificate chain"));
    }
  }
  // The read that ended the loop left its error in the queue, which must not be reported as an
  // error of the key.
  ERR_clear_error();
  PkeyPtr key = ReadPrivateKey(config.keyPem);
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return Error(LastLibraryError("tls: private key does not match public key"));
  return Ok();
}

// ALPN selection of the listener: the first of its own protocols that the
// client offers.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* wanted = static_cast<const std::vector<std::string>*>(arg);
  for (const std::string& protocol : *wanted) {
    // The client's list is a run of entries, each a length byte followed by that many bytes: "h2"
    // and "http/1.1" take 1 + 2 + 1 + 8 = 12 bytes.
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      // An entry that claims more bytes than remain ends the scan, before memcmp could read past
      // the list.
      if (i + 1 + len > inlen) break;
      if (len == protocol.size() && std::memcmp(in + i + 1, protocol.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// OpenSSL calls this for the AlpnIndex slot when a context is freed. `ptr` is null for a context
// that was given no list, and deleting null does nothing.
void FreeAlpn(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::vector<std::string>*>(ptr);
}

int AlpnIndex() {
  // The slot is registered once per process, on first use, even if several threads arrive
  // together; all contexts use the same number.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeAlpn);
  return index;
}

}  // namespace

std::string LastLibraryError(std::string_view fallback) {
  // The code is taken before the queue is cleared, as nothing would be left to describe
  // afterwards.
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  if (err == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(err, buffer, sizeof buffer);
  return buffer;
}

Result<TlsConfig> LoadKeyPair(const std::string& certificatePath, const std::string& keyPath) {
  auto cert = ReadFile(certificatePath);
  if (!cert) return cert.error();
  auto key = ReadFile(keyPath);
  if (!key) return key.error();
  // The pair is checked before the texts are moved into the config, so no TlsConfig leaves here
  // with a key that does not match.
  if (Status checked = CheckKeyPair(*cert, *key); !checked) return checked.error();
  TlsConfig config;
  config.certificatePath = certificatePath;
  config.keyPath = keyPath;
  config.certificatePem = std::move(*cert);
  config.keyPem = std::move(*key);
  return config;
}

Result<TlsConfig> combineCertificates(const std::string& certificatePath,
                                      const std::string& keyPath, const std::string& caPath) {
  auto ca = ReadFile(caPath);
  if (!ca) return ca.error();
  // The CA file is judged before the pair is loaded, so its error is the one reported when both
  // are bad.
  std::vector<std::string> roots = CertificateBlocks(*ca);
  if (roots.empty()) return Error("failed to append CA");
  auto pair = LoadKeyPair(certificatePath, keyPath);
  if (!pair) return pair.error();
  TlsConfig config = std::move(*pair);
  config.caPath = caPath;
  config.caCertificatesPem = std::move(roots);
  return config;
}

std::string DescribeCertificate(const TlsConfig& config) {
  BioPtr in = MemoryBio(config.certificatePem);
  X509Ptr leaf(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!leaf) return "no certificate";
  BioPtr out(BIO_new(BIO_s_mem()));
  // With the MSB flag taken out, non-ASCII characters of the subject stay readable UTF-8 instead
  // of turning into backslash escapes.
  X509_NAME_print_ex(out.get(), X509_get_subject_name(leaf.get()), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  std::string text(data, static_cast<std::size_t>(len));
  std::tm end{};
  // `tm` counts years from 1900 and months from 0: 126 and 2 print as 2026-03. If the time does
  // not convert, the subject is returned alone.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &end) == 1) {
    char date[64];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d UTC", end.tm_year + 1900,
                  end.tm_mon + 1, end.tm_mday, end.tm_hour, end.tm_min, end.tm_sec);
    text += std::string(text.empty() ? "" : ", ") + "valid until " + date;
  }
  return text;
}

TlsSetup GetTLSConfig(const std::string& certificate, const std::string& key,
                      const std::string& ca) {
  TlsSetup setup;
  // One empty path is enough to leave TLS off; a CA path alone does not turn it on.
  if (certificate.empty() || key.empty()) {
    setup.mode = kModeNonSSL;
    return setup;
  }
  Result<TlsConfig> loaded =
      ca.empty() ? LoadKeyPair(certificate, key) : combineCertificates(certificate, key, ca);
  setup.mode = ca.empty() ? kModeSSL : kModeSSLWithCA;
  if (!loaded) {
    setup.status = loaded.error();
    return setup;
  }
  setup.config = std::make_shared<const TlsConfig>(std::move(*loaded));
  return setup;
}

Result<std::shared_ptr<boost::asio::ssl::context>> MakeServerContext(
    const TlsConfig& config, std::vector<std::string> alpn) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  if (Status used = UseIdentity(native, config); !used) return used.error();
  if (!alpn.empty()) {
    // The context owns the list: it is freed with the context.
    auto* protocols = new std::vector<std::string>(std::move(alpn));
    // The list is handed over twice: as ex data, so that FreeAlpn deletes it with the context, and
    // as the callback's argument, which is a bare pointer without ownership. It must not be
    // deleted elsewhere while the context lives.
    SSL_CTX_set_ex_data(native, AlpnIndex(), protocols);
    SSL_CTX_set_alpn_select_cb(native, SelectAlpn, protocols);
  }
  return ctx;
}

std::string NegotiatedAlpn(const SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  // The selected name belongs to the connection and has no terminating zero, so it is copied by
  // its length.
  SSL_get0_alpn_selected(ssl, &data, &len);
  if (data == nullptr || len == 0) return {};
  return std::string(reinterpret_cast<const char*>(data), len);
}

Result<std::shared_ptr<boost::asio::ssl::context>> MakeClientContext(const TlsConfig* config) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  ERR_clear_error();
  if (config != nullptr && config->HasRoots()) {
    // A new store takes the place of the context's own, which is what keeps the system's roots
    // out. Until the context takes it over, a failure has to free it by hand.
    X509_STORE* store = X509_STORE_new();
    for (const std::string& pem : config->caCertificatesPem) {
      BioPtr in = MemoryBio(pem);
      X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
      if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
        unsigned long err = ERR_peek_last_error();
        // A CA that stands twice in the file may be reported as already present; that is no
        // failure, and the loop goes on.
        if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
          X509_STORE_free(store);
          return Error(LastLibraryError("failed to append CA"));
        }
        ERR_clear_error();
      }
    }
    SSL_CTX_set_cert_store(native, store);  // the context owns the store
  } else if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return Error(LastLibraryError("tls: cannot load the system's trusted roots"));
  }
  if (config != nullptr) {
    if (Status used = UseIdentity(native, *config); !used) return used.error();
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Status PrepareClientConnection(SSL* ssl, const std::string& host) {
  ERR_clear_error();
  std::string bare = host;
  // Brackets around an IPv6 literal are URL syntax that the address parser and the certificate
  // check do not take: "[::1]" becomes "::1".
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  // The parsed address is not used; `ec` alone decides between the IP and the host name branch.
  boost::asio::ip::make_address(bare, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must be a whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) != 1)
      return Error(LastLibraryError("tls: cannot set the peer address to verify"));
  } else {
    // Two separate settings: this one is the name sent to the server, SSL_set1_host below the name
    // its certificate must carry.
    if (SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1)
      return Error(LastLibraryError("tls: cannot set the server name"));
    if (SSL_set1_host(ssl, bare.c_str()) != 1)
      return Error(LastLibraryError("tls: cannot set the host name to verify"));
  }
  return Ok();
}

}  // namespace common::tls
