// Secrets taken out of texts that log lines show: an answer of a product
// CGI module, an error text, may carry back the product session id or the
// token that the request sent.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::string_view kSecretMask = "*****";

// `text` with every copy of each secret replaced by kSecretMask: the secret
// as it is, query-escaped (as cookies, forms and URLs carry it) and
// JSON-escaped (as a JSON answer carries it). A secret shorter than two
// bytes is left alone: masking it would mask unrelated text.
std::string MaskSecrets(std::string text, std::initializer_list<std::string_view> secrets);

// The SHA-256 of `secret`, in lower-case hex: what stands for a secret where
// it must be recognised without being carried (between the nodes of a
// cluster).
std::string DigestOf(std::string_view secret);

}  // namespace common
