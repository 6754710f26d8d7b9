/*
 * Runs nghttp2 server sessions over blocking OpenSSL sockets, one thread to a connection.
 * LoopbackServer accepts a socket and its descriptor goes to Start, whose new thread runs Serve:
 * the handshake, then a loop that reads, hands finished requests to the handler, queues the
 * answers by due time and flushes. The nghttp2 callbacks run inside that loop's receive and send
 * calls, so a Connection is touched by its own thread alone and needs no lock. What the threads
 * share, such as the socket list, the ALPN names and the peak, is changed under the mutex in Impl.
 */
#include "h2_tls_server.hpp"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "loopback_server.hpp"

namespace support {

// The comparison is exact, so pass the name in lower case. The first of several equal names wins,
// and a missing one gives an empty string.
std::string H2Request::Header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

namespace {

int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
  // A client that offers ALPN without h2 fails the handshake here. One that offers no ALPN at all
  // never reaches this callback; Serve sees an empty protocol and closes without an HTTP/2
  // session.
  unsigned char* chosen = nullptr;
  if (nghttp2_select_next_protocol(&chosen, outlen, in, inlen) != 1)
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // only h2 is served
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// One connection: its TLS stream and nghttp2 session.
struct Connection {
  H2TlsServer::Impl* server = nullptr;
  int id = 0;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, H2Request> open;  // streams whose request has begun
  std::vector<std::int32_t> complete;      // requests ended, not yet answered
  std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies;  // answer, sent
  // Answers waiting for their time.
  std::multimap<std::chrono::steady_clock::time_point, std::pair<std::int32_t, H2Response>> waiting;
  int peak = 0;
};

}  // namespace

struct H2TlsServer::Impl {
  Handler handler;
  SSL_CTX* ctx = nullptr;
  std::unique_ptr<LoopbackServer> server;
  mutable std::mutex mutex;
  std::vector<std::thread> threads;
  std::vector<int> sockets;
  std::vector<std::string> alpn;
  int peak = 0;
  bool stopping = false;

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      H2Request& r = c->open[frame->hd.stream_id];
      r.connection = c->id;
      r.streamId = frame->hd.stream_id;
      // An entry in open stays until its stream closes, so requests whose answers are delayed or
      // still being sent count towards the peak too.
      c->peak = std::max(c->peak, static_cast<int>(c->open.size()));
    }
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto it = c->open.find(frame->hd.stream_id);
    // Trailers arrive through this callback as well and are appended to the same header list.
    if (it == c->open.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      it->second.method = v;
    } else if (n == ":path") {
      it->second.path = v;
    } else if (!n.empty() && n[0] != ':') {
      it->second.headers.emplace_back(n, v);
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len,
                    void* user) {
    auto* c = static_cast<Connection*>(user);
    if (auto it = c->open.find(stream); it != c->open.end())
      it->second.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    // A request without a body ends on its HEADERS frame, one with a body usually on its last DATA
    // frame. The stream is only noted here; the handler runs later, from Serve, outside nghttp2's
    // callbacks.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && c->open.count(frame->hd.stream_id))
      c->complete.push_back(frame->hd.stream_id);
    return 0;
  }
  static int OnStreamClose(nghttp2_session*, int32_t stream, uint32_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    // Entries for this stream in complete or waiting are left behind, which is why Serve and
    // Answer look the stream up in open before using it.
    c->open.erase(stream);
    c->bodies.erase(stream);
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t stream, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* c = static_cast<Connection*>(user);
    // nghttp2 calls this repeatedly, and the sent count carries the position between calls. With a
    // 20000-byte body and a length of 16384, the first call copies 16384 bytes and the second
    // 3616, then flags the end. An empty body flags it at once with 0 bytes.
    auto& [body, sent] = c->bodies[stream];
    size_t n = std::min(length, body.size() - sent);
    std::memcpy(buf, body.data() + sent, n);
    sent += n;
    if (sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void Answer(Connection& c, std::int32_t stream, H2Response response) {
    // The client may have reset the stream during the delay; its answer is then dropped.
    if (!c.open.count(stream)) return;
    if (response.reset) {
      nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    // ":status" goes first because HTTP/2 wants pseudo-header fields ahead of the regular ones,
    // whose names it requires in lower case.
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    for (auto& [n, v] : response.headers) {
      std::string lower = n;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      fields.emplace_back(lower, v);
    }
    // Filled only once fields is complete, since these entries point into its strings and a
    // growing vector could move them. nghttp2 copies the names and values on submission, so both
    // may be local.
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // The body must outlive this call: ReadBody fetches it piece by piece during later flushes,
    // until OnStreamClose removes it.
    c.bodies[stream] = {std::move(response.body), 0};
    nghttp2_data_provider provider{};
    provider.read_callback = ReadBody;
    nghttp2_submit_response(c.session, stream, nva.data(), nva.size(), &provider);
  }

  bool Flush(Connection& c) {
    for (;;) {
      const uint8_t* data = nullptr;
      // Returns the next run of bytes to send, valid until the next call, and 0 when nothing is
      // left. On a blocking socket SSL_write sends the whole run or fails, so there is no
      // remainder to keep.
      ssize_t n = nghttp2_session_mem_send(c.session, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (SSL_write(c.ssl, data, static_cast<int>(n)) <= 0) return false;
    }
  }

  void Serve(int fd, int id) {
    Connection c;
    c.server = this;
    c.id = id;
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, fd);
    std::string protocol;
    if (SSL_accept(c.ssl) == 1) {
      const unsigned char* p = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(c.ssl, &p, &len);
      protocol.assign(reinterpret_cast<const char*>(p), len);
    }
    {
      std::lock_guard lock(mutex);
      // Handshakes can finish out of order. If connection 2 is done before 1, the list grows to
      // two entries and the first stays empty until connection 1 fills it in.
      if (alpn.size() < static_cast<size_t>(id)) alpn.resize(id);
      alpn[id - 1] = protocol;
    }
    if (protocol == "h2") {
      nghttp2_session_callbacks* callbacks = nullptr;
      nghttp2_session_callbacks_new(&callbacks);
      nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
      nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
      nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
      nghttp2_session_server_new(&c.session, callbacks, &c);
      nghttp2_session_callbacks_del(callbacks);
      nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
      nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);
      // Submitting only queues the SETTINGS frame. It is sent before the first read because it has
      // to be the first frame the server sends.
      bool ok = Flush(c);
      char buffer[16384];
      auto read = [&] {
        int n = SSL_read(c.ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        return nghttp2_session_mem_recv(c.session, reinterpret_cast<uint8_t*>(buffer), n) >= 0;
      };
      while (ok &&
             (nghttp2_session_want_read(c.session) || nghttp2_session_want_write(c.session))) {
        // With no answer waiting, poll blocks until data comes. Otherwise it wakes for the
        // earliest one; a remainder under a millisecond rounds to 0, and the loop turns until the
        // answer is due.
        int timeout = -1;
        if (!c.waiting.empty()) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              c.waiting.begin()->first - std::chrono::steady_clock::now());
          timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll could
        // sleep while a request sits in its buffer.
        if (SSL_pending(c.ssl) > 0) {
          ok = read();
        } else {
          pollfd p{fd, POLLIN, 0};
          int ready = ::poll(&p, 1, timeout);
          if (ready < 0) break;
          if (ready > 0) ok = read();
        }
        // Everything TLS already holds is read before answering, so requests
        // that came together are open together.
        while (ok && SSL_pending(c.ssl) > 0) ok = read();
        {
          std::lock_guard lock(mutex);
          peak = std::max(peak, c.peak);
        }
        std::vector<std::int32_t> ended;
        ended.swap(c.complete);
        for (std::int32_t stream : ended) {
          auto it = c.open.find(stream);
          if (it == c.open.end()) continue;
          // Runs on the connection's thread without the lock. Handlers of different connections
          // can therefore run at the same time, and one that blocks holds up all streams of its
          // connection; use the response's delay for slow answers.
          H2Response response = handler(it->second);
          auto due = std::chrono::steady_clock::now() + response.delay;
          c.waiting.emplace(due, std::make_pair(stream, std::move(response)));
        }
        auto now = std::chrono::steady_clock::now();
        // The map is ordered by due time, so answers can overtake each other: one with a 10 ms
        // delay goes out before an earlier request's with 500 ms.
        while (!c.waiting.empty() && c.waiting.begin()->first <= now) {
          auto node = c.waiting.extract(c.waiting.begin());
          Answer(c, node.mapped().first, std::move(node.mapped().second));
        }
        ok = ok && Flush(c);
      }
      nghttp2_session_del(c.session);
    }
    // The descriptor stays open here and is closed by the destructor after the join. Until then
    // its number cannot be reused, so the destructor's shutdown cannot hit an unrelated file.
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }

  // Each connection is served by a blocking thread of its own.
  void Start(int fd, int id) {
    std::lock_guard lock(mutex);
    // Start owns the descriptor from its call on, so it must close one it does not record.
    if (stopping) {
      ::close(fd);
      return;
    }
    sockets.push_back(fd);
    threads.emplace_back([this, fd, id] { Serve(fd, id); });
  }
};

H2TlsServer::H2TlsServer(const std::string& certFile, const std::string& keyFile, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("h2 stand-in: cannot load the certificate");
  // HTTP/2 over TLS requires at least TLS 1.2.
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(impl_->ctx, SelectH2, nullptr);

  // Created last because it accepts at once: the handler and the TLS context must be ready for the
  // first connection.
  impl_->server = std::make_unique<LoopbackServer>(
      [impl = impl_.get()](LoopbackServer::Socket s, int id) -> boost::asio::awaitable<void> {
        int fd = s.release();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // served by blocking calls
        impl->Start(fd, id);
        co_return;
      });
}

H2TlsServer::~H2TlsServer() {
  // Joins the accepting threads, so no Start can add a socket or thread during the steps below.
  impl_->server.reset();  // no more connections
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes threads blocked in poll or a read, which then see the end of the stream and leave
    // Serve; without it the joins could wait forever.
    for (int fd : impl_->sockets) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : impl_->threads) t.join();
  for (int fd : impl_->sockets) ::close(fd);
  SSL_CTX_free(impl_->ctx);
}

unsigned short H2TlsServer::Port() const {
  return impl_->server->Port();
}

int H2TlsServer::Connections() const {
  // Counts every socket handed to a thread, including closed ones and those whose handshake
  // failed.
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->sockets.size());
}

std::vector<std::string> H2TlsServer::AlpnProtocols() const {
  // Can be shorter than Connections() while a handshake is still running.
  std::lock_guard lock(impl_->mutex);
  return impl_->alpn;
}

int H2TlsServer::PeakOpenStreams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peak;
}

}  // namespace support
