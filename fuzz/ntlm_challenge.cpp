// The NTLM challenge (type 2) message as a web server sends it, from
// arbitrary bytes: read it, answer it with an authenticate message, and
// read that answer back as a server would. The bytes as Base64 text (the
// "WWW-Authenticate" value) go through the decoder too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "httpClient/ntlm.hpp"

namespace {

namespace ntlm = httpClient::ntlm;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ntlm::Bytes message(data, data + size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = ntlm::Base64Decode(text); decoded) Check(decoded->size() <= size);
  auto roundTrip = ntlm::Base64Decode(ntlm::Base64Encode(message));
  Check(roundTrip.ok() && *roundTrip == message);

  auto challenge = ntlm::ParseChallenge(message);
  if (!challenge) return 0;
  Check(challenge->serverChallenge.size() == 8);
  (void)challenge->Timestamp();
  ntlm::Credentials credentials{"user", "DOMAIN", "password"};
  const ntlm::Bytes clientChallenge(8, 0x5a);
  ntlm::Bytes answer =
      ntlm::AuthenticateMessage(*challenge, credentials, clientChallenge, 0x01d9000000000000ULL);
  auto read = ntlm::ParseAuthenticate(answer);
  Check(read.ok());
  // NTProofStr, the fixed part of the blob, the client challenge and the
  // target info with its framing.
  Check(read->ntChallengeResponse.size() == 16 + 28 + 4 + challenge->targetInfo.size());
  // The names are UTF-16LE; a server reads them so when the flags say so.
  if (read->flags & ntlm::kNegotiateUnicode)
    Check(read->user == "user" && read->domain == "DOMAIN");
  return 0;
}
