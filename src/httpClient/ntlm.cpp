/*
 * Builds and parses the three NTLM messages and computes the NTLMv2 answer to a server's
 * challenge. A client sends NegotiateMessage, gives the server's reply to ParseChallenge and
 * passes the result to AuthenticateMessage. That derives a key from password, user and domain with
 * NtowfV2, and ComputeV2 turns the key, both challenges, a time stamp and the target info into the
 * responses. ParseNegotiate and ParseAuthenticate read what a client sends. The messages are byte
 * vectors with little-endian integers, and no state is kept between calls.
 */
#include "httpClient/ntlm.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "httpClient/upper_case_table.hpp"

namespace httpClient::ntlm {
namespace {

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Low byte first, whatever the machine's own order: 0x1234 is appended as 0x34, 0x12.
void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The Get functions check no bounds; the caller must have made sure that the bytes from `at` on
// exist.
std::uint16_t Get16(const Bytes& b, size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t Get32(const Bytes& b, size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint64_t Get64(const Bytes& b, size_t at) {
  return static_cast<std::uint64_t>(Get32(b, at)) |
         (static_cast<std::uint64_t>(Get32(b, at + 4)) << 32);
}

// A field descriptor (length, maximum length, offset) and its payload.
common::Result<Bytes> ReadField(const Bytes& message, size_t at) {
  if (message.size() < at + 8) return common::Error("ntlm: message too short");
  // The maximum length at `at + 2` is not looked at; the length alone decides.
  std::uint16_t len = Get16(message, at);
  std::uint32_t offset = Get32(message, at + 4);
  // Tested before the bounds, so the offset of an empty field may hold anything.
  if (len == 0) return Bytes{};
  // Subtracting avoids a 32-bit sum that could wrap: with length 20, offset 0xfffffff0 would add
  // up to 4 and seem to fit. In a message of 100 bytes, such a field may start at 80 at the
  // latest.
  if (len > message.size() || offset > message.size() - len)
    return common::Error("ntlm: field out of bounds");
  return Bytes(message.begin() + offset, message.begin() + offset + len);
}

// Twelve bytes are the signature, its closing zero included, and the message type, so a true
// result also makes those bytes readable.
bool HasHeader(const Bytes& message, std::uint32_t type) {
  return message.size() >= 12 && std::memcmp(message.data(), kSignature, 8) == 0 &&
         Get32(message, 8) == type;
}

std::string FromUtf16le(const Bytes& b) {
  std::string out;
  // A last odd byte is left out, and an empty input gives an empty string.
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    unsigned cp = b[i] | (b[i + 1] << 8);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // Two bytes for units from 0x80 to 0x7ff: 0x00e9 becomes 0xc3, 0xa9.
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return out;
}

// MD4 (RFC 1320). OpenSSL keeps MD4 in its legacy provider only; this small
// implementation avoids depending on that provider being loadable.
struct Md4State {
  std::uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

  // `s` must lie between 1 and 31, since a shift by 32 is undefined; the round tables hold 3 to
  // 19.
  static std::uint32_t Rol(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

  void Block(const std::uint8_t* p) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
      x[i] = static_cast<std::uint32_t>(p[4 * i]) |
             (static_cast<std::uint32_t>(p[4 * i + 1]) << 8) |
             (static_cast<std::uint32_t>(p[4 * i + 2]) << 16) |
             (static_cast<std::uint32_t>(p[4 * i + 3]) << 24);
    // Kept for the additions at the end, which chain this block to the ones before it.
    std::uint32_t aa = a, bb = b, cc = c, dd = d;
    auto f = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
      return (x & y) | (x & z) | (y & z);
    };
    auto h = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
    static constexpr int r1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
      // Instead of writing out 16 steps with changing roles, the four variables move on by one
      // place per step. After 16 steps, a multiple of four, each name again has the role it began
      // with, so the next round and the final additions line up.
      std::uint32_t t = a + f(b, c, d) + x[i];
      a = d;
      d = c;
      c = b;
      b = Rol(t, r1[i % 4]);
    }
    static constexpr int r2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
      // Reads the words column by column: i = 0, 1, 2, 3 give 0, 4, 8, 12, then i = 4 gives 1.
      int k = (i % 4) * 4 + i / 4;
      std::uint32_t t = a + g(b, c, d) + x[k] + 0x5a827999;
      a = d;
      d = c;
      c = b;
      b = Rol(t, r2[i % 4]);
    }
    static constexpr int r3[4] = {3, 9, 11, 15};
    // The numbers 0 to 15 with their four bits reversed: 1 (0001) becomes 8 (1000).
    static constexpr int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      std::uint32_t t = a + h(b, c, d) + x[order3[i]] + 0x6ed9eba1;
      a = d;
      d = c;
      c = b;
      b = Rol(t, r3[i % 4]);
    }
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
};

}  // namespace

std::array<std::uint8_t, 16> Md4(const Bytes& data) {
  Md4State s;
  Bytes msg = data;
  // Taken before the padding, because the length counts the bits of the data alone.
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // The padding leaves 8 bytes for the length in the last block. Three bytes of data grow to 4,
  // then 56, then 64: one block. With 56 bytes the marker already passes that place, so zeros run
  // to 120 and there are two blocks.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  Put64(msg, bits);
  for (size_t i = 0; i < msg.size(); i += 64) s.Block(msg.data() + i);
  std::array<std::uint8_t, 16> out{};
  std::uint32_t words[4] = {s.a, s.b, s.c, s.d};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(words[i] >> (8 * j));
  return out;
}

std::array<std::uint8_t, 16> HmacMd5(const Bytes& key, const Bytes& data) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

Bytes Utf16le(std::string_view utf8) {
  Bytes out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = c;
    size_t n = 1;
    // The length tests keep every read inside the text. A sequence cut short falls through to a
    // shorter form, and `n` is at least 1, so the loop ends on malformed input too.
    if (c >= 0xf0 && i + 3 < utf8.size() + 0) {
      cp = ((c & 0x07u) << 18) | ((utf8[i + 1] & 0x3fu) << 12) | ((utf8[i + 2] & 0x3fu) << 6) |
           (utf8[i + 3] & 0x3fu);
      n = 4;
    } else if (c >= 0xe0 && i + 2 < utf8.size()) {
      cp = ((c & 0x0fu) << 12) | ((utf8[i + 1] & 0x3fu) << 6) | (utf8[i + 2] & 0x3fu);
      n = 3;
    } else if (c >= 0xc0 && i + 1 < utf8.size()) {
      cp = ((c & 0x1fu) << 6) | (utf8[i + 1] & 0x3fu);
      n = 2;
    }
    i += n;
    if (cp >= 0x10000) {
      // Beyond 16 bits a code point takes a surrogate pair: U+1F600 leaves 0xf600, which gives
      // 0xd83d and 0xde00.
      cp -= 0x10000;
      Put16(out, static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
      Put16(out, static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      Put16(out, static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

std::uint16_t UpperCaseUnit(std::uint16_t unit) {
  // The binary search needs the runs sorted by `last` and free of overlaps.
  const UpperCaseRun* end = kUpperCaseRuns + kUpperCaseRunCount;
  // The first run that ends at or after the unit.
  const UpperCaseRun* run = std::lower_bound(
      kUpperCaseRuns, end, unit, [](const UpperCaseRun& r, std::uint16_t u) { return r.last < u; });
  // With a stride of 2, every other unit of the run is mapped: a run from 0x101 would change 0x101
  // and 0x103 but leave 0x102 as it is.
  if (run == end || unit < run->first || (unit - run->first) % run->stride != 0) return unit;
  // The cast keeps the sum within 16 bits, so a mapping may go down as well as up.
  return static_cast<std::uint16_t>(unit + run->delta);
}

Bytes UpperCaseUtf16le(const Bytes& utf16le) {
  Bytes out = utf16le;
  for (size_t i = 0; i + 1 < out.size(); i += 2) {
    std::uint16_t upper = UpperCaseUnit(Get16(out, i));
    out[i] = static_cast<std::uint8_t>(upper);
    out[i + 1] = static_cast<std::uint8_t>(upper >> 8);
  }
  return out;
}

// The user name is upper-cased but the domain is used as given, so the case of the domain changes
// the key while that of the user does not.
Bytes NtowfV2(std::string_view password, std::string_view user, std::string_view domain) {
  auto hash = Md4(Utf16le(password));
  Bytes key(hash.begin(), hash.end());
  Bytes identity = UpperCaseUtf16le(Utf16le(user));
  Bytes domainText = Utf16le(domain);
  identity.insert(identity.end(), domainText.begin(), domainText.end());
  auto mac = HmacMd5(key, identity);
  return Bytes(mac.begin(), mac.end());
}

V2Response ComputeV2(const Bytes& ntowfv2, const Bytes& serverChallenge,
                     const Bytes& clientChallenge, std::uint64_t timestamp,
                     const Bytes& targetInfo) {
  V2Response r;
  // With a client challenge of 8 bytes, the time stamp lies at 8, the challenge at 16 and the
  // target info at 28, with four zero bytes before and after it. A target info of 100 bytes makes
  // 132 here and 148 with the proof in front.
  r.temp = {1, 1, 0, 0, 0, 0, 0, 0};
  Put64(r.temp, timestamp);
  r.temp.insert(r.temp.end(), clientChallenge.begin(), clientChallenge.end());
  Put32(r.temp, 0);
  r.temp.insert(r.temp.end(), targetInfo.begin(), targetInfo.end());
  Put32(r.temp, 0);

  // The server repeats this computation with its own challenge and the `temp` it receives after
  // the proof, so the bytes hashed and the bytes sent must be the same.
  Bytes proofInput = serverChallenge;
  proofInput.insert(proofInput.end(), r.temp.begin(), r.temp.end());
  auto proof = HmacMd5(ntowfv2, proofInput);
  r.ntProofStr.assign(proof.begin(), proof.end());
  r.ntChallengeResponse = r.ntProofStr;
  r.ntChallengeResponse.insert(r.ntChallengeResponse.end(), r.temp.begin(), r.temp.end());
  auto key = HmacMd5(ntowfv2, r.ntProofStr);
  r.sessionBaseKey.assign(key.begin(), key.end());

  // The LMv2 response covers the two challenges alone: 16 bytes of HMAC and the 8 of the client
  // challenge make 24.
  Bytes lmInput = serverChallenge;
  lmInput.insert(lmInput.end(), clientChallenge.begin(), clientChallenge.end());
  auto lm = HmacMd5(ntowfv2, lmInput);
  r.lmChallengeResponse.assign(lm.begin(), lm.end());
  r.lmChallengeResponse.insert(r.lmChallengeResponse.end(), clientChallenge.begin(),
                               clientChallenge.end());
  return r;
}

Bytes NegotiateMessage(std::string_view domain, std::string_view workstation) {
  std::uint32_t flags = kNegotiateUnicode | kRequestTarget | kNegotiateNTLM | kAlwaysSign |
                        kExtendedSessionSecurity | kTargetInfo | kNegotiate128 | kNegotiate56;
  if (!domain.empty()) flags |= kOemDomainSupplied;
  if (!workstation.empty()) flags |= kOemWorkstationSupplied;
  // Signature 8, type 4, flags 4, two descriptors of 8 and the version's 8 make 40; the payloads
  // start right after.
  constexpr std::uint32_t kHeaderLength = 40;
  Bytes out(kSignature, kSignature + 8);
  Put32(out, 1);
  Put32(out, flags);
  std::uint32_t offset = kHeaderLength;
  // Length and maximum length are the same. The names go out as the bytes given, not as UTF-16.
  Put16(out, static_cast<std::uint16_t>(domain.size()));
  Put16(out, static_cast<std::uint16_t>(domain.size()));
  Put32(out, offset);
  // A domain of 4 bytes lies at 40 and puts the workstation at 44. The payloads below must be
  // appended in this same order.
  offset += static_cast<std::uint32_t>(domain.size());
  Put16(out, static_cast<std::uint16_t>(workstation.size()));
  Put16(out, static_cast<std::uint16_t>(workstation.size()));
  Put32(out, offset);
  // Version: 6.1 build 7600, NTLM revision 15.
  const std::uint8_t version[8] = {6, 1, 0xb0, 0x1d, 0, 0, 0, 15};
  out.insert(out.end(), version, version + 8);
  out.insert(out.end(), domain.begin(), domain.end());
  out.insert(out.end(), workstation.begin(), workstation.end());
  return out;
}

std::optional<std::uint64_t> Challenge::Timestamp() const {
  for (size_t at = 0; at + 4 <= targetInfo.size();) {
    std::uint16_t id = Get16(targetInfo, at);
    std::uint16_t len = Get16(targetInfo, at + 2);
    // The loop condition guarantees `at + 4 <= size`, so the subtraction can't wrap. The end
    // marker or an entry that runs past the end stops the search, and the result is empty.
    if (id == kAvEol || len > targetInfo.size() - at - 4) break;
    if (id == kAvTimestamp && len == 8) return Get64(targetInfo, at + 4);
    // Moves on by at least the 4 header bytes, so entries of length zero can't stall the loop.
    at += 4 + len;
  }
  return std::nullopt;
}

common::Result<Challenge> ParseChallenge(const Bytes& message) {
  // 32 bytes reach to the end of the server challenge, which makes the fixed reads at 20 and 24
  // valid.
  if (!HasHeader(message, 2) || message.size() < 32)
    return common::Error("ntlm: invalid challenge message");
  Challenge c;
  auto name = ReadField(message, 12);
  if (!name) return name.error();
  c.targetName = std::move(*name);
  c.flags = Get32(message, 20);
  c.serverChallenge.assign(message.begin() + 24, message.begin() + 32);
  // The target info's descriptor takes bytes 40 to 47; a shorter message is accepted and leaves
  // `targetInfo` empty.
  if (message.size() >= 48) {
    auto info = ReadField(message, 40);
    if (!info) return info.error();
    // The answer sends the target info back with 48 more bytes in one field, whose length has 16
    // bits: above 65,487 bytes it could not be described.
    if (info->size() > kMaxTargetInfoBytes) return common::Error("ntlm: target info too long");
    c.targetInfo = std::move(*info);
  }
  return c;
}

std::uint64_t FileTimeNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Ticks of 100 nanoseconds, the unit of a Windows file time.
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  // Moves the start from 1970 to 1601: 11,644,473,600 seconds in ticks.
  return static_cast<std::uint64_t>(ticks) + 116444736000000000ULL;
}

Bytes AuthenticateMessage(const Challenge& challenge, const Credentials& credentials,
                          const Bytes& clientChallenge, std::uint64_t now) {
  Bytes key = NtowfV2(credentials.password, credentials.user, credentials.domain);
  // When the target info has a time stamp, the response carries that one and `now` goes unused, so
  // the local clock doesn't matter then.
  std::optional<std::uint64_t> serverTime = challenge.Timestamp();
  V2Response r = ComputeV2(key, challenge.serverChallenge, clientChallenge,
                           serverTime.value_or(now), challenge.targetInfo);
  // With a server time stamp the LMv2 response is replaced by zeros.
  Bytes lm = serverTime ? Bytes(24, 0) : r.lmChallengeResponse;
  Bytes domain = Utf16le(credentials.domain);
  Bytes user = Utf16le(credentials.user);
  Bytes workstation;

  // The session is not signed or sealed: drop those requests from the
  // server's flags, and the key exchange that would go with them.
  std::uint32_t flags = challenge.flags & ~(kKeyExchange | kNegotiateSign | kNegotiateSeal);

  // Signature 8, type 4, six descriptors of 8, flags 4 and version 8 make 72.
  constexpr std::uint32_t kHeaderLength = 72;
  Bytes out(kSignature, kSignature + 8);
  Put32(out, 3);
  std::uint32_t offset = kHeaderLength;
  // Writes a descriptor and reserves the payload's place, while the payload itself follows later.
  // The LM response of 24 bytes lies at 72, so the NT response starts at 96.
  auto field = [&](const Bytes& payload) {
    Put16(out, static_cast<std::uint16_t>(payload.size()));
    Put16(out, static_cast<std::uint16_t>(payload.size()));
    Put32(out, offset);
    offset += static_cast<std::uint32_t>(payload.size());
  };
  field(lm);
  field(r.ntChallengeResponse);
  field(domain);
  field(user);
  field(workstation);
  // Its length is zero, so it needs no entry in the payload loop below.
  field(Bytes{});  // encrypted random session key: none
  Put32(out, flags);
  const std::uint8_t version[8] = {6, 1, 0xb0, 0x1d, 0, 0, 0, 15};
  out.insert(out.end(), version, version + 8);
  // The same order as the field() calls above, or the offsets would point at the wrong payloads.
  for (const Bytes* p : {&lm, &r.ntChallengeResponse, &domain, &user, &workstation})
    out.insert(out.end(), p->begin(), p->end());
  return out;
}

// Supplies a new client challenge and the current time; the overload above takes both as
// arguments, so its output depends on its inputs alone.
Bytes AuthenticateMessage(const Challenge& challenge, const Credentials& credentials) {
  Bytes clientChallenge(8);
  RAND_bytes(clientChallenge.data(), static_cast<int>(clientChallenge.size()));
  return AuthenticateMessage(challenge, credentials, clientChallenge, FileTimeNow());
}

common::Result<Authenticate> ParseAuthenticate(const Bytes& message) {
  // 64 bytes reach to the end of the flags at 60. The session key's descriptor at 52 is not read.
  if (!HasHeader(message, 3) || message.size() < 64)
    return common::Error("ntlm: invalid authenticate message");
  Authenticate a;
  auto lm = ReadField(message, 12);
  auto nt = ReadField(message, 20);
  auto domain = ReadField(message, 28);
  auto user = ReadField(message, 36);
  auto workstation = ReadField(message, 44);
  // All five are checked before the first is dereferenced; the earliest failure in this order is
  // the one reported.
  for (auto* f : {&lm, &nt, &domain, &user, &workstation})
    if (!*f) return f->error();
  a.lmChallengeResponse = std::move(*lm);
  a.ntChallengeResponse = std::move(*nt);
  a.flags = Get32(message, 60);
  // The flag settles the encoding of the three names; without it their bytes are taken over as
  // they are.
  bool unicode = (a.flags & kNegotiateUnicode) != 0;
  auto text = [&](const Bytes& b) {
    return unicode ? FromUtf16le(b) : std::string(b.begin(), b.end());
  };
  a.domain = text(*domain);
  a.user = text(*user);
  a.workstation = text(*workstation);
  return a;
}

common::Result<Negotiate> ParseNegotiate(const Bytes& message) {
  // 32 bytes cover the flags and both descriptors, so a message without the version bytes is
  // accepted.
  if (!HasHeader(message, 1) || message.size() < 32)
    return common::Error("ntlm: invalid negotiate message");
  Negotiate n;
  n.flags = Get32(message, 12);
  auto domain = ReadField(message, 16);
  if (!domain) return domain.error();
  auto workstation = ReadField(message, 24);
  if (!workstation) return workstation.error();
  n.domain.assign(domain->begin(), domain->end());
  n.workstation.assign(workstation->begin(), workstation->end());
  return n;
}

std::string Base64Encode(const Bytes& data) {
  return common::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

common::Result<Bytes> Base64Decode(std::string_view text) {
  auto bytes = common::Base64Decode(text);
  if (!bytes) return bytes.error();
  return Bytes(bytes->begin(), bytes->end());
}

}  // namespace httpClient::ntlm
