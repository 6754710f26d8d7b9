#include "common/secrets.hpp"

#include <openssl/evp.h>

#include "common/json.hpp"
#include "common/query.hpp"

namespace common {
namespace {

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
}

// The secret inside a JSON string as the encoder writes it, without the
// quotes.
std::string JsonEscaped(std::string_view secret) {
  std::string quoted;
  json::AppendString(quoted, secret);
  return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string();
}

}  // namespace

std::string MaskSecrets(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (secret.size() < 2) continue;
    // The escaped forms first: each may hold the plain secret's beginning.
    ReplaceAll(text, QueryEscape(secret), kSecretMask);
    ReplaceAll(text, JsonEscaped(secret), kSecretMask);
    ReplaceAll(text, secret, kSecretMask);
  }
  return text;
}

std::string DigestOf(std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(secret.data(), secret.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace common
