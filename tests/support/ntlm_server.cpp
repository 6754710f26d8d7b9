/*
 * Plays the server side of HTTP authentication on the loopback, so that a test can see what a
 * client sends and whether its proof is right. The constructor gives a LoopbackServer a handler
 * that runs Impl::Session on an accepted connection. Session reads requests in a loop, picks the
 * status by the configured mode, records the exchange and then answers. In the NTLM modes a
 * negotiate message is met with a fresh challenge, and an authenticate message goes to Verify,
 * which recomputes the proof from the configured account. The challenge belongs to the session, so
 * both steps must use one connection.
 */
#include "ntlm_server.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <mutex>
#include <optional>

#include "httpClient/ntlm.hpp"
#include "loopback_server.hpp"

namespace support {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace ntlm = httpClient::ntlm;
using asio::ip::tcp;

namespace {
// Makes an awaited operation return its error code as the first element of a tuple instead of
// throwing, so a client that hangs up ends a session by a plain check.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A text shorter than the prefix compares unequal: substr just yields what there is.
bool StartsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

// The target info of the challenge: NetBIOS domain and computer names and a
// time stamp, then the end marker.
ntlm::Bytes TargetInfo(const std::string& domain) {
  // Each pair is a 16-bit id, a 16-bit value length in bytes and the value, low bytes first. For
  // the domain "CORP" that is 2, 8 and eight bytes of UTF-16LE, 12 bytes in all; the whole block
  // then takes 12 + 22 + 12 + 4 = 50 bytes.
  ntlm::Bytes out;
  auto pair = [&](std::uint16_t id, const ntlm::Bytes& value) {
    out.push_back(static_cast<std::uint8_t>(id));
    out.push_back(static_cast<std::uint8_t>(id >> 8));
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    out.insert(out.end(), value.begin(), value.end());
  };
  pair(2, ntlm::Utf16le(domain));
  pair(1, ntlm::Utf16le("WEBSERVER"));
  // The time goes out as eight bytes, lowest first, whatever the byte order of the host.
  ntlm::Bytes time(8);
  std::uint64_t now = ntlm::FileTimeNow();
  for (int i = 0; i < 8; ++i) time[i] = static_cast<std::uint8_t>(now >> (8 * i));
  pair(7, time);
  // The end marker has id 0 and length 0; a reader walks the pairs until it meets it, so it must
  // stay last.
  pair(0, {});
  return out;
}

// Builds the type 2 message: a fixed header, then the domain name, then the target info. The
// header refers to the two variable parts by length and offset, so the order of the appends at the
// end must match the offsets written before them.
ntlm::Bytes ChallengeMessage(const ntlm::Bytes& serverChallenge, const ntlm::Bytes& targetInfo,
                             const std::string& domain) {
  ntlm::Bytes name = ntlm::Utf16le(domain);
  std::uint32_t flags = ntlm::kNegotiateUnicode | ntlm::kRequestTarget | ntlm::kNegotiateNTLM |
                        ntlm::kAlwaysSign | ntlm::kExtendedSessionSecurity | ntlm::kTargetInfo |
                        ntlm::kNegotiate128 | ntlm::kNegotiate56 | 0x00010000 /* domain */;
  ntlm::Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0};
  auto put16 = [&](std::uint16_t v) {
    m.push_back(static_cast<std::uint8_t>(v));
    m.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // Size of the fixed part, and so the offset of the name: 12 (signature and type) + 8 (name
  // fields) + 4 (flags) + 8 (challenge) + 8 (reserved) + 8 (target info fields) + 8 (version) =
  // 56. A field added or removed changes this number.
  const std::uint32_t header = 56;
  // The length is written twice because the format has a used and an allocated length, which are
  // equal here.
  put16(static_cast<std::uint16_t>(name.size()));
  put16(static_cast<std::uint16_t>(name.size()));
  put32(header);
  put32(flags);
  m.insert(m.end(), serverChallenge.begin(), serverChallenge.end());
  for (int i = 0; i < 8; ++i) m.push_back(0);  // reserved
  put16(static_cast<std::uint16_t>(targetInfo.size()));
  put16(static_cast<std::uint16_t>(targetInfo.size()));
  // The target info follows the name: with "CORP" the name takes 8 bytes, so the offset is 56 + 8
  // = 64.
  put32(header + static_cast<std::uint32_t>(name.size()));
  const std::uint8_t version[8] = {10, 0, 0x61, 0x4a, 0, 0, 0, 15};
  m.insert(m.end(), version, version + 8);
  m.insert(m.end(), name.begin(), name.end());
  m.insert(m.end(), targetInfo.begin(), targetInfo.end());
  return m;
}

// UTF-16LE of a UTF-8 text, written here rather than taken from the client
// so that the proof below is computed without the client's code.
ntlm::Bytes ToUtf16le(std::string_view utf8) {
  ntlm::Bytes out;
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  // The step is made inside the loop, as a character takes one to four bytes.
  for (size_t i = 0; i < utf8.size();) {
    auto b = [&](size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(utf8[k]));
    };
    std::uint32_t cp = b(i);
    // The lead byte gives the length of the sequence. The two bytes C3 A9 give n = 2 and (0x03 <<
    // 6) | 0x29 = 0xE9, which goes out as E9 00.
    size_t n = cp < 0x80 ? 1 : cp < 0xe0 ? 2 : cp < 0xf0 ? 3 : 4;
    // A sequence cut off by the end of the text is taken as a single byte, so that the reads of
    // b(i + 1) and beyond stay inside it.
    if (i + n > utf8.size()) n = 1;
    if (n == 2) cp = ((cp & 0x1f) << 6) | (b(i + 1) & 0x3f);
    if (n == 3) cp = ((cp & 0x0f) << 12) | ((b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
    if (n == 4)
      cp = ((cp & 0x07) << 18) | ((b(i + 1) & 0x3f) << 12) | ((b(i + 2) & 0x3f) << 6) |
           (b(i + 3) & 0x3f);
    i += n;
    // Code points above the 16-bit range need a surrogate pair: U+1F600 leaves 0xF600 after the
    // subtraction, which gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      unit(0xd800 + ((cp - 0x10000) >> 10));
      unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return out;
}

// MD4 from OpenSSL's legacy provider; where that provider can't be loaded
// the client's own MD4 (checked against RFC 1320's vectors) stands in.
ntlm::Bytes Md4(const ntlm::Bytes& data) {
  // Both providers are loaded once, on the first call, and kept for the life of the process. The
  // default one is loaded by name because OpenSSL no longer loads it by itself once another
  // provider has been loaded explicitly, and the MD5 used for the HMAC comes from it.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)fallback;
  ntlm::Bytes out(16);
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD4", nullptr);
  unsigned int len = 0;
  // A fetch that finds no MD4 returns null, and the code below then falls back; EVP_MD_free
  // accepts null.
  if (md != nullptr && EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1) {
    EVP_MD_free(md);
    return out;
  }
  EVP_MD_free(md);
  auto own = ntlm::Md4(data);
  return ntlm::Bytes(own.begin(), own.end());
}

ntlm::Bytes HmacMd5(const ntlm::Bytes& key, const ntlm::Bytes& data) {
  // An MD5 HMAC is 16 bytes long, so the buffer is sized in advance.
  ntlm::Bytes out(16);
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// Leaves bytes outside a to z alone, so the non-ASCII letters of a UTF-8 name keep their case. For
// such names the test sets upperUser.
std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// State shared between the sessions and the NtlmServer methods. The options are set before the
// server starts and are only read afterwards; the exchanges are touched under mu. Members are
// destroyed in reverse order of declaration, which is why the position of the server matters.
struct NtlmServer::Impl {
  NtlmServerOptions options;
  mutable std::mutex mu;
  std::vector<NtlmExchange> exchanges;
  std::unique_ptr<LoopbackServer> server;  // last: stops before the state above

  void Record(NtlmExchange e) {
    std::lock_guard l(mu);
    exchanges.push_back(std::move(e));
  }

  // Checks the NTLMv2 proof of an authenticate message against the
  // challenge issued on this connection.
  std::string Verify(const ntlm::Bytes& message, const ntlm::Bytes& serverChallenge,
                     NtlmExchange& e) {
    auto a = ntlm::ParseAuthenticate(message);
    if (!a) return a.error().text;
    // Stored before the checks, so that a refused attempt also shows in the record which account
    // it named.
    e.authenticateUser = a->user;
    e.authenticateDomain = a->domain;
    // The first 16 bytes are the proof and at least 28 more must follow, 44 in all. A 24-byte
    // response of the older kind is therefore refused here, and the iterators below stay in range.
    if (a->ntChallengeResponse.size() < 16 + 28) return "NT response too short";
    ntlm::Bytes proof(a->ntChallengeResponse.begin(), a->ntChallengeResponse.begin() + 16);
    ntlm::Bytes temp(a->ntChallengeResponse.begin() + 16, a->ntChallengeResponse.end());
    // NTOWFv2 from the account as the server's user database holds it: the
    // upper-case name is an option, not derived by the client's code.
    std::string upper = options.upperUser.empty() ? AsciiUpper(options.user) : options.upperUser;
    // The key is an HMAC-MD5 under the MD4 of the password, taken over the upper-case user name
    // followed by the domain as configured. The proof is a second HMAC, under that key, over the
    // server challenge followed by the rest of the client's response.
    ntlm::Bytes identity = ToUtf16le(upper);
    ntlm::Bytes domain = ToUtf16le(options.domain);
    identity.insert(identity.end(), domain.begin(), domain.end());
    ntlm::Bytes key = HmacMd5(Md4(ToUtf16le(options.password)), identity);
    ntlm::Bytes input = serverChallenge;
    input.insert(input.end(), temp.begin(), temp.end());
    auto expected = HmacMd5(key, input);
    if (!std::equal(expected.begin(), expected.end(), proof.begin())) return "wrong proof";
    // A user or domain other than the account's is refused even with a
    // matching proof.
    if (a->user != options.user || a->domain != options.domain) return "unknown account";
    // An empty text means accepted; Session tests the refusal for emptiness to choose the status.
    return {};
  }

  asio::awaitable<void> Session(tcp::socket socket, int id) {
    // Kept across requests, since a read may take in bytes of the next request, which the next
    // parser needs. The parser itself is made anew for each request.
    boost::beast::flat_buffer buffer;
    std::optional<ntlm::Bytes> challenge;  // issued on this connection
    const std::string scheme = options.mode == NtlmMode::kNegotiate ? "Negotiate" : "NTLM";
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kNoThrow);
      if (ec) co_return;
      auto& req = parser.get();
      NtlmExchange e;
      e.connection = id;
      e.method = std::string(req.method_string());
      e.target = std::string(req.target());
      e.authorization = std::string(req[bhttp::field::authorization]);
      e.body = req.body();
      std::string authenticate;  // the WWW-Authenticate value to send
      int status = 401;

      if (options.mode == NtlmMode::kNone) {
        status = 200;
      } else if (options.mode == NtlmMode::kBasic) {
        // The whole header value is compared, with the domain in front when there is one: the
        // default options expect the encoding of CORP\alice:s3cret.
        std::string want =
            "Basic " +
            ntlm::Base64Encode(
                (options.domain.empty() ? options.user : options.domain + "\\" + options.user) +
                ":" + options.password);
        if (e.authorization == want) {
          status = 200;
        } else {
          authenticate = "Basic realm=\"product\"";
        }
      } else if (StartsWith(e.authorization, scheme + " ")) {
        auto data = ntlm::Base64Decode(e.authorization.substr(scheme.size() + 1));
        // The type field ends at byte 12, so a shorter message can't be told apart and gets 400.
        // The test also keeps the access to byte 8 in range.
        if (!data || data->size() < 12) {
          status = 400;
        } else if ((*data)[8] == 1) {
          // A negotiate message that doesn't parse is still answered with a challenge; its
          // recorded domain and workstation just stay empty.
          auto neg = ntlm::ParseNegotiate(*data);
          if (neg) {
            e.negotiateDomain = neg->domain;
            e.negotiateWorkstation = neg->workstation;
          }
          ntlm::Bytes serverChallenge(8);
          RAND_bytes(serverChallenge.data(), 8);
          // Replaces a challenge still pending on this connection, so the proof must answer the
          // latest one.
          challenge = serverChallenge;
          authenticate = scheme + " " +
                         ntlm::Base64Encode(ChallengeMessage(
                             serverChallenge, TargetInfo(options.domain), options.domain));
        } else if ((*data)[8] == 3) {
          if (!challenge) {
            e.refusal = "no challenge on this connection";
          } else {
            e.refusal = Verify(*data, *challenge, e);
            // A challenge serves for one attempt, right or wrong. After a refusal the client has
            // to send a negotiate message again.
            challenge.reset();
          }
          if (e.refusal.empty()) {
            status = 200;
          } else {
            // The bare scheme name, without a message, tells the client that the handshake starts
            // over.
            authenticate = scheme;
          }
        } else {
          status = 400;
        }
      } else {
        // Reached without an Authorization header, and also with one for another scheme, such as
        // "Negotiate" while the mode is kNtlm.
        authenticate = scheme;
      }

      e.status = status;
      std::string body = status == 200 ? "{\"status\":\"ok\"}" : "denied";
      std::string head =
          "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " No") +
          "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      if (!authenticate.empty()) head += "WWW-Authenticate: " + authenticate + "\r\n";
      if (options.closeAfterAnswer) head += "Connection: close\r\n";
      head += "\r\n" + body;
      // Recorded before the answer is written, so a test that has its answer already finds the
      // exchange in the list. The record is moved from here and must not be read below.
      Record(std::move(e));
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(head), kNoThrow);
      // Closing also drops the challenge held by this session: with closeAfterAnswer set, an
      // authenticate message arrives on a new connection and is refused.
      if (wec || options.closeAfterAnswer || !req.keep_alive()) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
};

// The options go in before the server is made, since a session may read them as soon as
// connections are accepted. The handler keeps a plain pointer to Impl, which stays valid because
// Impl owns the server.
NtlmServer::NtlmServer(NtlmServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->server = std::make_unique<LoopbackServer>(
      [impl = impl_.get()](tcp::socket s, int id) { return impl->Session(std::move(s), id); });
}

NtlmServer::~NtlmServer() = default;

unsigned short NtlmServer::Port() const {
  return impl_->server->Port();
}

// The path is appended as it is, so it must begin with a slash.
std::string NtlmServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

// Returns a copy made under the lock, so the caller can walk it while sessions go on recording.
std::vector<NtlmExchange> NtlmServer::Exchanges() const {
  std::lock_guard l(impl_->mu);
  return impl_->exchanges;
}

}  // namespace support
