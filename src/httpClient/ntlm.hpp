// NTLM over HTTP with NTLMv2 responses: the negotiate message, the reading
// of the server's challenge and the authenticate message, with the
// primitives they rest on (MD4, HMAC-MD5, NTOWFv2).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/text.hpp"

namespace httpClient::ntlm {

using Bytes = std::vector<std::uint8_t>;

// Negotiate flags used here.
inline constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr std::uint32_t kRequestTarget = 0x00000004;
inline constexpr std::uint32_t kNegotiateSign = 0x00000010;
inline constexpr std::uint32_t kNegotiateSeal = 0x00000020;
inline constexpr std::uint32_t kNegotiateNTLM = 0x00000200;
inline constexpr std::uint32_t kOemDomainSupplied = 0x00001000;
inline constexpr std::uint32_t kOemWorkstationSupplied = 0x00002000;
inline constexpr std::uint32_t kAlwaysSign = 0x00008000;
inline constexpr std::uint32_t kExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kTargetInfo = 0x00800000;
inline constexpr std::uint32_t kNegotiate128 = 0x20000000;
inline constexpr std::uint32_t kKeyExchange = 0x40000000;
inline constexpr std::uint32_t kNegotiate56 = 0x80000000;

// AV pair ids of the target info.
inline constexpr std::uint16_t kAvEol = 0;
inline constexpr std::uint16_t kAvTimestamp = 7;

// Primitives.
std::array<std::uint8_t, 16> Md4(const Bytes& data);
std::array<std::uint8_t, 16> HmacMd5(const Bytes& key, const Bytes& data);
// UTF-16LE of a UTF-8 text.
Bytes Utf16le(std::string_view utf8);
// Upper case of one UTF-16 code unit as Windows forms it for NTLM: the
// simple (one to one) Unicode mapping over the whole Basic Multilingual
// Plane (scripts/gen_upper_case.py); surrogates and code units without an
// upper case stay as they are, and nothing grows ("\u00df" stays).
std::uint16_t UpperCaseUnit(std::uint16_t unit);
// Upper case of a UTF-16LE text, code unit by code unit.
Bytes UpperCaseUtf16le(const Bytes& utf16le);
// NTOWFv2(password, user, domain) = HMAC_MD5(MD4(UNICODE(password)),
// UNICODE(Uppercase(user) + domain)).
Bytes NtowfV2(std::string_view password, std::string_view user, std::string_view domain);

// The NTLMv2 computation for one challenge.
struct V2Response {
  Bytes ntProofStr;           // 16 bytes
  Bytes ntChallengeResponse;  // NTProofStr + temp
  Bytes lmChallengeResponse;  // LMv2: HMAC + client challenge (24 bytes)
  Bytes sessionBaseKey;       // HMAC_MD5(NTOWFv2, NTProofStr)
  Bytes temp;
};
V2Response ComputeV2(const Bytes& ntowfv2, const Bytes& serverChallenge,
                     const Bytes& clientChallenge, std::uint64_t timestamp,
                     const Bytes& targetInfo);

// The negotiate (type 1) message naming `domain` (OEM text, may be empty)
// and `workstation` (may be empty).
Bytes NegotiateMessage(std::string_view domain, std::string_view workstation = {});

struct Challenge {
  std::uint32_t flags = 0;
  Bytes serverChallenge;  // 8 bytes
  Bytes targetName;       // raw, as sent
  Bytes targetInfo;       // raw AV pairs, empty when absent
  // The MsvAvTimestamp of the target info, when present.
  std::optional<std::uint64_t> Timestamp() const;
};
// The longest target info a challenge may carry: the NTLMv2 response
// carries it with 48 bytes more, and a field of the authenticate message
// holds at most 65,535 bytes.
inline constexpr std::size_t kMaxTargetInfoBytes = 65535 - 48;

// Reads a challenge (type 2) message; a message too short or of another
// type, a field outside the message or a target info longer than
// kMaxTargetInfoBytes is an error.
common::Result<Challenge> ParseChallenge(const Bytes& message);

struct Credentials {
  std::string user;  // without the domain
  std::string domain;
  std::string password;
};

// The authenticate (type 3) message answering `challenge`. The client
// challenge and the time (FILETIME) are parameters so tests can fix them;
// the time of the challenge's MsvAvTimestamp wins over `now`.
Bytes AuthenticateMessage(const Challenge& challenge, const Credentials& credentials,
                          const Bytes& clientChallenge, std::uint64_t now);
// The same with a random client challenge and the current time.
Bytes AuthenticateMessage(const Challenge& challenge, const Credentials& credentials);

// The current time as a Windows FILETIME (100 ns since 1601-01-01).
std::uint64_t FileTimeNow();

// Fields of an authenticate message as a server reads them.
struct Authenticate {
  Bytes lmChallengeResponse;
  Bytes ntChallengeResponse;
  std::string domain;  // decoded from UTF-16LE (ASCII range)
  std::string user;
  std::string workstation;
  std::uint32_t flags = 0;
};
common::Result<Authenticate> ParseAuthenticate(const Bytes& message);

// Fields of a negotiate message as a server reads them.
struct Negotiate {
  std::uint32_t flags = 0;
  std::string domain;
  std::string workstation;
};
common::Result<Negotiate> ParseNegotiate(const Bytes& message);

// Messages as Base64 text and back (common/text.hpp over bytes).
std::string Base64Encode(const Bytes& data);
using common::Base64Encode;
// Fails on text that is not valid padded Base64.
common::Result<Bytes> Base64Decode(std::string_view text);

}  // namespace httpClient::ntlm
