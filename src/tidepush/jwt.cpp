/*
 * Builds a compact signed token: the two JSON texts are encoded and joined by a dot, and the
 * signature covers that joined text, not the raw JSON. The key stays the caller's; only the digest
 * context is owned and freed here.
 */
#include "tidepush/jwt.hpp"

#include <memory>
#include <vector>

#include "common/text.hpp"

namespace tidepush {

common::Result<std::string> SignRs256(std::string_view headerJson, std::string_view claimsJson,
                                      EVP_PKEY* key) {
  std::string input =
      common::Base64UrlEncode(headerJson) + "." + common::Base64UrlEncode(claimsJson);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  // With a null buffer EVP_DigestSign only reports the largest signature size, which sizes the
  // vector for the second call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return common::Error("jwt: cannot sign with the service-account key");
  }
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return common::Error("jwt: cannot sign with the service-account key");
  }
  // The second call sets length to the bytes really written, so that count is encoded.
  return input + "." +
         common::Base64UrlEncode(
             std::string_view(reinterpret_cast<const char*>(signature.data()), length));
}

}  // namespace tidepush
