// JSON Web Tokens signed with RS256, as the OAuth2 JWT-bearer grant wants.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tidepush {

// header.claims.signature with the RSA key (RS256: RSASSA-PKCS1-v1_5, SHA-256);
// header and claims are JSON texts.
common::Result<std::string> SignRs256(std::string_view headerJson, std::string_view claimsJson,
                                      EVP_PKEY* key);

}  // namespace tidepush
