// What OpenSSL itself keeps per server connection: heap bytes in use
// (mallinfo2) per SSL object made from the server context with the TLS
// stream's settings, just made and after a TLS 1.3 handshake (over memory
// BIOs, replaced by a null BIO afterwards so that only OpenSSL's state
// counts). Single-threaded, no sockets.
//
//   tls_state_memory [--connections 1000]
#include <malloc.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/tls.hpp"
#include "slow_server.hpp"

namespace {

void Move(BIO* from, BIO* to) {
  char buffer[16384];
  int n;
  while ((n = BIO_read(from, buffer, sizeof buffer)) > 0) BIO_write(to, buffer, n);
}

// As TlsStream sets up each connection.
void Configure(SSL* ssl) {
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  SSL_set_read_ahead(ssl, 1);
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 1000;
  if (argc == 3 && std::string(argv[1]) == "--connections") connections = std::atoi(argv[2]);
  const auto& certs = support::Certificates();
  auto pair = common::tls::LoadKeyPair(certs.serverCertFile, certs.serverKeyFile);
  if (!pair) return 1;
  auto server = common::tls::MakeServerContext(*pair);
  if (!server) return 1;
  SSL_CTX* serverContext = (*server)->native_handle();
  SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());

  std::vector<SSL*> made;
  std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < connections; ++i) {
    made.push_back(SSL_new(serverContext));
    Configure(made.back());
  }
  std::size_t fresh = (mallinfo2().uordblks - before) / connections;
  for (SSL* ssl : made) SSL_free(ssl);
  made.clear();

  std::vector<SSL*> kept;
  before = mallinfo2().uordblks;
  for (int i = 0; i < connections; ++i) {
    SSL* s = SSL_new(serverContext);
    Configure(s);
    SSL* c = SSL_new(clientContext);
    BIO *serverIn = BIO_new(BIO_s_mem()), *serverOut = BIO_new(BIO_s_mem());
    BIO *clientIn = BIO_new(BIO_s_mem()), *clientOut = BIO_new(BIO_s_mem());
    SSL_set_bio(s, serverIn, serverOut);
    SSL_set_bio(c, clientIn, clientOut);
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    for (int step = 0; step < 10 && !(SSL_is_init_finished(s) && SSL_is_init_finished(c)); ++step) {
      SSL_do_handshake(c);
      Move(clientOut, serverIn);
      SSL_do_handshake(s);
      Move(serverOut, clientIn);
    }
    char scratch[16];
    SSL_read(c, scratch, sizeof scratch);  // takes the session tickets
    SSL_free(c);
    BIO* none = BIO_new(BIO_s_null());
    SSL_set_bio(s, none, none);
    kept.push_back(s);
  }
  std::size_t handshaken = (mallinfo2().uordblks - before) / connections;

  std::printf("| server SSL object | heap bytes per connection |\n|---|---|\n");
  std::printf("| just made (SSL_new) | %zu |\n", fresh);
  std::printf("| after a TLS 1.3 handshake, idle | %zu |\n", handshaken);
  for (SSL* ssl : kept) SSL_free(ssl);
  SSL_CTX_free(clientContext);
  return 0;
}
