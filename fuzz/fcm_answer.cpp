// Answers of the push service and of the OAuth2 token endpoint from
// arbitrary bytes: the first two bytes are the HTTP status, the rest the
// body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tidepush/access_token.hpp"
#include "tidepush/fcm_client.hpp"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  tidepush::HttpReply reply;
  reply.transferred = true;
  reply.status = 100 + (data[0] << 8 | data[1]) % 500;
  reply.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  tidepush::SendResponse response = tidepush::ReadSendResponse(reply);
  Check(response.success == (reply.status >= 200 && reply.status < 300));
  Check(response.success || !response.error.empty());

  if (auto answer = tidepush::ParseTokenAnswer(reply.body); answer) {
    Check(!answer->token.empty());
    Check(answer->lifetime.count() >= 0 && answer->lifetime <= tidepush::kMaxTokenLifetime);
  }
  return 0;
}
