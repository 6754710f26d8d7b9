// NTLMv2 against the published test vectors of the NTLM authentication
// protocol's documentation ([MS-NLMP] section 4.2.4, "NTLMv2
// Authentication"): user "User", domain "Domain", password "Password",
// server challenge 0123456789abcdef, client challenge aaaaaaaaaaaaaaaa,
// time 0, and the target info of that section (NetBIOS domain "Domain",
// NetBIOS computer "Server").
#include "httpClient/ntlm.hpp"

#include <gtest/gtest.h>

namespace httpClient::ntlm {
namespace {

Bytes Hex(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

const Bytes kServerChallenge = Hex("0123456789abcdef");
const Bytes kClientChallenge = Hex("aaaaaaaaaaaaaaaa");
// 4.2.4: the AV pairs as they appear in the challenge, with the end marker.
const Bytes kDocTargetInfo =
    Hex("02000c00 44006f006d00610069006e00 01000c00 5300650072007600650072 00 00000000");

TEST(NtlmV2, PublishedVectors) {
  // 4.2.4.1.1 NTOWFv2() and LMOWFv2()
  EXPECT_EQ(NtowfV2("Password", "User", "Domain"), Hex("0c868a403bfd7a93a3001ef22ef02e3f"));

  V2Response r = ComputeV2(NtowfV2("Password", "User", "Domain"), kServerChallenge,
                           kClientChallenge, 0, kDocTargetInfo);
  // 4.2.4.1.3 temp
  EXPECT_EQ(r.temp, Hex("0101000000000000 0000000000000000 aaaaaaaaaaaaaaaa 00000000"
                        "02000c00 44006f006d00610069006e00 01000c00 530065007200760065007200"
                        "00000000 00000000"));
  // 4.2.4.2.2 NTLMv2 Response: NTProofStr
  EXPECT_EQ(r.ntProofStr, Hex("68cd0ab851e51c96aabc927bebef6a1c"));
  // 4.2.4.1.2 Session Base Key
  EXPECT_EQ(r.sessionBaseKey, Hex("8de40ccadbc14a82f15cb0ad0de95ca3"));
  // 4.2.4.2.1 LMv2 Response
  EXPECT_EQ(r.lmChallengeResponse, Hex("86c35097ac9cec102554764a57cccc19 aaaaaaaaaaaaaaaa"));
}

TEST(NtlmV2, Md4OfKnownTexts) {
  // RFC 1320, appendix A.5.
  auto md4 = [](std::string_view s) {
    auto d = Md4(Bytes(s.begin(), s.end()));
    return Bytes(d.begin(), d.end());
  };
  EXPECT_EQ(md4(""), Hex("31d6cfe0d16ae931b73c59d7e0c089c0"));
  EXPECT_EQ(md4("abc"), Hex("a448017aaf21d8525fc10ae87aa6729d"));
  EXPECT_EQ(md4("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            Hex("e33b4ddc9c38f2199c3e7b164fcc0536"));
}

TEST(NtlmV2, ChallengeOfTheDocumentIsRead) {
  // 4.2.4.3 CHALLENGE_MESSAGE
  Bytes message =
      Hex("4e544c4d53535000 02000000 0c000c00 38000000 33828ae2 0123456789abcdef 0000000000000000"
          "24002400 44000000 060070170000000f 530065007200760065007200"
          "02000c00 44006f006d00610069006e00 01000c00 530065007200760065007200 00000000");
  auto c = ParseChallenge(message);
  ASSERT_TRUE(c.ok()) << c.error().text;
  EXPECT_EQ(c->serverChallenge, kServerChallenge);
  EXPECT_EQ(c->flags, 0xe28a8233u);
  EXPECT_EQ(c->targetInfo, kDocTargetInfo);
  EXPECT_FALSE(c->Timestamp().has_value());
}

TEST(NtlmV2, AuthenticateMessageCarriesTheProofOfTheDocument) {
  Challenge c;
  c.flags = kNegotiateUnicode | kExtendedSessionSecurity | kTargetInfo | kKeyExchange;
  c.serverChallenge = kServerChallenge;
  c.targetInfo = kDocTargetInfo;
  Bytes message = AuthenticateMessage(c, {"User", "Domain", "Password"}, kClientChallenge, 0);
  auto a = ParseAuthenticate(message);
  ASSERT_TRUE(a.ok()) << a.error().text;
  EXPECT_EQ(a->user, "User");
  EXPECT_EQ(a->domain, "Domain");
  EXPECT_EQ(a->workstation, "");
  EXPECT_EQ(Bytes(a->ntChallengeResponse.begin(), a->ntChallengeResponse.begin() + 16),
            Hex("68cd0ab851e51c96aabc927bebef6a1c"));
  EXPECT_EQ(a->lmChallengeResponse, Hex("86c35097ac9cec102554764a57cccc19 aaaaaaaaaaaaaaaa"));
  EXPECT_EQ(a->flags & kKeyExchange, 0u) << "no session key is sent, so no key exchange";
}

TEST(NtlmV2, ServerTimeStampIsUsedAndLmResponseZeroed) {
  Challenge c;
  c.flags = kNegotiateUnicode;
  c.serverChallenge = kServerChallenge;
  // Target info with MsvAvTimestamp = 0x0102030405060708.
  c.targetInfo = Hex("07000800 0807060504030201 00000000");
  Bytes message = AuthenticateMessage(c, {"u", "", "p"}, kClientChallenge, 99);
  auto a = ParseAuthenticate(message);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->lmChallengeResponse, Bytes(24, 0));
  // temp starts at byte 16 of the NT response; the time at its byte 8.
  EXPECT_EQ(Bytes(a->ntChallengeResponse.begin() + 24, a->ntChallengeResponse.begin() + 32),
            Hex("0807060504030201"));
}

TEST(NtlmV2, NegotiateMessageNamesTheDomainOnly) {
  auto n = ParseNegotiate(NegotiateMessage("CORP"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->domain, "CORP");
  EXPECT_EQ(n->workstation, "");
  EXPECT_NE(n->flags & kOemDomainSupplied, 0u);
  EXPECT_EQ(n->flags & kOemWorkstationSupplied, 0u);

  auto empty = ParseNegotiate(NegotiateMessage(""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->domain, "");
  EXPECT_EQ(empty->flags & kOemDomainSupplied, 0u);
}

TEST(NtlmV2, Base64RoundTripsAndRejectsBadText) {
  EXPECT_EQ(Base64Encode(std::string_view(":pw")), "OnB3");
  EXPECT_EQ(Base64Encode(std::string_view("a")), "YQ==");
  EXPECT_EQ(Base64Encode(std::string_view("ab")), "YWI=");
  auto d = Base64Decode("YWI=");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::string(d->begin(), d->end()), "ab");
  for (std::string_view bad : {"YWI", "Y*I=", "YQ==YQ==", "realm=\"x\""})
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
}

TEST(NtlmV2, ShortOrForeignMessagesAreErrors) {
  EXPECT_FALSE(ParseChallenge(Hex("4e544c4d53535000 01000000")).ok());
  EXPECT_FALSE(ParseChallenge(Bytes(40, 0)).ok());
  Bytes outOfBounds =
      Hex("4e544c4d53535000 02000000 ff00ff00 38000000 01820000 0123456789abcdef 0000000000000000");
  EXPECT_FALSE(ParseChallenge(outOfBounds).ok());
}

// The user name enters NTOWFv2 upper-cased per UTF-16 code unit with the
// simple Unicode mapping, as Windows does.
TEST(NtlmV2, UserNameIsUpperCasedPerCodeUnitWithTheSimpleMapping) {
  struct Case {
    const char* in;
    const char* upper;
  };
  const Case cases[] = {
      {"alice", "ALICE"},
      {"m\u00fcller", "M\u00dcLLER"},                            // Latin-1
      {"\u00e0\u00fe\u00ff", "\u00c0\u00de\u0178"},              // y diaeresis leaves Latin-1
      {"stra\u00dfe", "STRA\u00dfE"},                            // sharp s has no simple upper case
      {"\u0101\u0142\u017e\u0149", "\u0100\u0141\u017d\u0149"},  // Latin Extended-A
      {"\u01c6\u01c5", "\u01c4\u01c4"},                          // dz digraph, title case too
      {"\u03b1\u03c3\u03c2\u03ac\u0390", "\u0391\u03a3\u03a3\u0386\u0390"},              // Greek
      {"\u0438\u0432\u0430\u043d\u0451\u0455", "\u0418\u0412\u0410\u041d\u0401\u0405"},  // Cyrillic
      {"\u0561\u1e01\u1f80\u24d0\uff41", "\u0531\u1e00\u1f88\u24b6\uff21"},
      {"\u10d0", "\u10d0"},                        // Georgian has no case on Windows
      {"ALICE\u00c4\u4e2d", "ALICE\u00c4\u4e2d"},  // upper case and CJK stay
      {"\U00010428", "\U00010428"},  // outside the BMP: surrogates stay, as on Windows
  };
  for (const Case& c : cases) EXPECT_EQ(UpperCaseUtf16le(Utf16le(c.in)), Utf16le(c.upper)) << c.in;
  // The user's upper case, not the domain's, enters the hash.
  auto hash = Md4(Utf16le("pw"));
  auto mac = HmacMd5(Bytes(hash.begin(), hash.end()), Utf16le("M\u00dcLLERCorp"));
  EXPECT_EQ(NtowfV2("pw", "m\u00fcller", "Corp"), Bytes(mac.begin(), mac.end()));
  EXPECT_NE(NtowfV2("pw", "alice", "corp"), NtowfV2("pw", "alice", "CORP"));
}

// A challenge with `infoLength` bytes of target info (one AV pair of an
// unknown id, then the end marker).
Bytes ChallengeWithTargetInfo(std::size_t infoLength) {
  Bytes info(infoLength, 0);
  std::size_t pair = infoLength - 8;  // the pair's value, then 4 bytes of end marker
  info[0] = 0x09;
  info[2] = static_cast<std::uint8_t>(pair);
  info[3] = static_cast<std::uint8_t>(pair >> 8);
  Bytes message =
      Hex("4e544c4d53535000 02000000 00000000 30000000 01820000 0123456789abcdef"
          "0000000000000000");
  for (std::uint32_t v : {static_cast<std::uint32_t>(infoLength * 0x10001), 48u})
    for (int i = 0; i < 4; ++i) message.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  message.insert(message.end(), info.begin(), info.end());
  return message;
}

// The NT response carries the target info with 48 bytes more, in a field of
// at most 65,535 bytes: a longer target info once gave an authenticate
// message whose length fields had wrapped.
TEST(NtlmV2, TargetInfoMustFitTheAuthenticateMessage) {
  struct Case {
    std::size_t infoLength;
    bool accepted;
  } cases[] = {{kMaxTargetInfoBytes, true}, {kMaxTargetInfoBytes + 1, false}, {65535, false}};
  for (const Case& c : cases) {
    auto challenge = ParseChallenge(ChallengeWithTargetInfo(c.infoLength));
    ASSERT_EQ(challenge.ok(), c.accepted) << c.infoLength;
    if (!c.accepted) {
      EXPECT_EQ(challenge.error().text, "ntlm: target info too long");
      continue;
    }
    auto a =
        ParseAuthenticate(AuthenticateMessage(*challenge, {"u", "d", "p"}, kClientChallenge, 0));
    ASSERT_TRUE(a.ok()) << a.error().text;
    EXPECT_EQ(a->ntChallengeResponse.size(), c.infoLength + 48);
    EXPECT_EQ(a->user, "u");
  }
}

}  // namespace
}  // namespace httpClient::ntlm
