// Test-only service-account material: an RSA key generated when the test
// starts, a credential file around it, and a checker for RS256 JWTs.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace support {

// A 2048-bit RSA key made once per test process (never stored anywhere).
struct TestKey {
  std::string privateKeyPem;  // PKCS #8 PEM, as service-account files hold it
  EVP_PKEY* key = nullptr;    // the key pair; used for verification

  static const TestKey& Get();
};

// The service-account credential JSON for the test key.
std::string CredentialJson(
    const std::string& tokenUri, const std::string& projectId,
    const std::string& clientEmail = "tidepush-test@test-project.iam.gserviceaccount.com",
    const std::string& privateKeyId = "test-key-1");

struct JwtCheck {
  bool wellFormed = false;
  bool signatureValid = false;
  common::json::Object header;
  common::json::Object claims;
};

// Splits, decodes and verifies an RS256 JWT with key.
JwtCheck VerifyRs256Jwt(std::string_view jwt, EVP_PKEY* key);

// One value of an application/x-www-form-urlencoded body, decoded.
std::string FormValue(std::string_view body, std::string_view name);

}  // namespace support
