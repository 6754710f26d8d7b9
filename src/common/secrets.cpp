#include "common/secrets.hpp"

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

}  // namespace common
